// MemoryBudget: the bytes that requests in flight on one server may hold at
// once (bodies, and what handling them holds), bounded as a whole and for
// each client address, so that no flood of large requests can exhaust the
// host's memory and no single address can take the whole budget.
//
// A BudgetLease is one request's share: it grows before memory is taken and
// gives everything back when it is destroyed, so a request that is refused,
// cut off or finished never leaves bytes counted behind.
//
//   MemoryBudget budget({.total = 256 << 20, .per_address = 64 << 20});
//   BudgetLease lease(&budget, "192.0.2.7");
//   if (!lease.Grow(body_length)) ... answer 503
//   ... lease.Shrink(n) / ~BudgetLease() give bytes back
//
// Thread-safe: one mutex guards the counts. A lease itself is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace talvo::http {

class MemoryBudget {
 public:
  struct Limits {
    uint64_t total = uint64_t{256} << 20;
    // What one address may hold; zero = total / 4.
    uint64_t per_address = 0;
  };

  // `on_change` (optional) is called with the bytes in flight after every
  // change, under the budget's lock: it must be quick and must not call back.
  explicit MemoryBudget(Limits limits, std::function<void(uint64_t)> on_change = nullptr);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `n` bytes for `address` when neither the total nor the address's
  // share would pass its limit; false (nothing taken) otherwise.
  bool TryReserve(const std::string& address, uint64_t n);
  // Gives back `n` bytes that `address` holds (at most what it holds).
  void Release(const std::string& address, uint64_t n);

  uint64_t Total() const { return limits_.total; }
  uint64_t PerAddress() const { return limits_.per_address; }
  uint64_t InFlight() const;
  uint64_t HeldBy(const std::string& address) const;
  // Addresses holding any bytes.
  size_t Holders() const;

 private:
  const Limits limits_;
  const std::function<void(uint64_t)> on_change_;
  mutable std::mutex mu_;
  uint64_t in_flight_ = 0;                              // guarded by mu_
  std::unordered_map<std::string, uint64_t> held_;  // guarded by mu_; no zero entries
};

class BudgetLease {
 public:
  // A lease that holds nothing and grows without limit (no budget).
  BudgetLease() = default;
  BudgetLease(MemoryBudget* budget, std::string address) : budget_(budget), address_(std::move(address)) {}
  ~BudgetLease() { ReleaseAll(); }
  BudgetLease(BudgetLease&& other) noexcept;
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Takes `n` more bytes; false when the budget has no room (nothing taken).
  bool Grow(uint64_t n);
  // Gives back `n` bytes (at most what is held).
  void Shrink(uint64_t n);
  void ReleaseAll() { Shrink(held_); }
  uint64_t Held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::string address_;
  uint64_t held_ = 0;
};

}  // namespace talvo::http
