/*
 * Keeps a running total of reserved bytes and one count per address, so that in_flight_ equals the
 * sum of the entries in held_. A BudgetLease passes growth to TryReserve and shrinking to Release
 * under its own address, and keeps its own tally so that it returns no more than it took. The
 * budget must outlive the leases that point at it.
 */
#include "http/memory_budget.h"

#include <algorithm>
#include <utility>

namespace talvo::http {

MemoryBudget::MemoryBudget(Limits limits, std::function<void(uint64_t)> on_change)
    : limits_{limits.total, limits.per_address != 0 ? limits.per_address : limits.total / 4},
      on_change_(std::move(on_change)) {}

bool MemoryBudget::TryReserve(const std::string& address, uint64_t n) {
  if (n == 0) return true;
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  // An address without an entry holds zero. Reservations pass this check first, so in_flight_
  // stays within the total and the subtraction below cannot wrap: with 90 of 100 in flight, 11 is
  // refused and 10 fits.
  uint64_t mine = it != held_.end() ? it->second : 0;
  // Written so that no sum can wrap, whatever `n` is.
  if (n > limits_.total - in_flight_ || n > limits_.per_address - std::min(mine, limits_.per_address)) return false;
  in_flight_ += n;
  if (it != held_.end()) {
    it->second += n;
  } else {
    held_.emplace(address, n);
  }
  if (on_change_) on_change_(in_flight_);
  return true;
}

void MemoryBudget::Release(const std::string& address, uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  uint64_t give = std::min(n, it->second);
  it->second -= give;
  in_flight_ -= give;
  if (it->second == 0) held_.erase(it);
  if (on_change_) on_change_(in_flight_);
}

uint64_t MemoryBudget::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

uint64_t MemoryBudget::HeldBy(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  return it != held_.end() ? it->second : 0;
}

size_t MemoryBudget::Holders() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// The source is left with no budget and a count of zero, so its destructor gives nothing back
// twice.
BudgetLease::BudgetLease(BudgetLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      address_(std::move(other.address_)),
      held_(std::exchange(other.held_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    // This must come first, while budget_ and address_ still name the account that the old bytes
    // were taken from.
    ReleaseAll();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = std::move(other.address_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BudgetLease::Grow(uint64_t n) {
  if (budget_ != nullptr && !budget_->TryReserve(address_, n)) return false;
  held_ += n;
  return true;
}

void BudgetLease::Shrink(uint64_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  if (budget_ != nullptr) budget_->Release(address_, n);
  held_ -= n;
}

}  // namespace talvo::http
