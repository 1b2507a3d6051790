// The replay memory of the webhook receiver: which signed requests were
// already taken within the replay window.
//
// A request is first reserved (so that two copies arriving at once cannot
// both pass), then either committed, once its events were accepted, or
// released, when they were not, so that the provider's retry of a failed
// request is still taken. A committed identity is remembered until its
// expiry time; a reserved one until it is committed or released.
//
// Memory is bounded whatever the request rate: at most `capacity`
// identities are kept (each as a 32-byte digest, about 150 bytes with its
// bookkeeping). When a new one would pass the bound, the committed identity
// that expires first is forgotten before its time, so the window is shorter
// for the oldest requests; a warning says so, once per process. While every
// kept identity is still reserved (requests in flight), a new reservation is
// refused as busy.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "core/time.h"

namespace talvo::webhook {

class ReplayGuard {
 public:
  enum class Reservation { kReserved, kReplay, kBusy };
  using Clock = std::chrono::steady_clock;

  explicit ReplayGuard(size_t capacity) : capacity_(capacity) {}

  // kReplay when `identity` is committed and not expired at `now`, or is
  // reserved by a request in flight; kBusy when the memory is full of
  // reservations; else reserves it.
  Reservation Reserve(std::string_view identity, Clock::time_point now);
  // Keeps a reserved identity until `expires`.
  void Commit(std::string_view identity, Clock::time_point expires);
  // Forgets a reserved identity.
  void Release(std::string_view identity);

  // Identities kept (committed and reserved).
  size_t Size() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  static Digest digestOf(std::string_view identity);
  void dropExpired(Clock::time_point now);
  bool evictOldest();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<Digest, Clock::time_point> committed_;                 // guarded by mu_; digest -> expiry
  std::multimap<Clock::time_point, Digest> by_expiry_;             // guarded by mu_
  std::set<Digest> reserved_;                                      // guarded by mu_
  bool warned_ = false;                                            // guarded by mu_
};

}  // namespace talvo::webhook
