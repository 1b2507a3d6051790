/*
 * Remembers request identities as SHA-256 digests, first reserved, then committed or released,
 * with all state under mu_. committed_ finds an entry by digest and by_expiry_ by time; they hold
 * the same entries and must change together. Expired entries are dropped only in Reserve, so
 * Size() may still count some.
 */
#include "webhook/replay_guard.h"

#include <openssl/sha.h>

#include "core/log.h"

namespace talvo::webhook {

ReplayGuard::Digest ReplayGuard::digestOf(std::string_view identity) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), d.data());
  return d;
}

void ReplayGuard::dropExpired(Clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    // Must come before the next erase, which destroys the digest read here.
    committed_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

bool ReplayGuard::evictOldest() {
  if (by_expiry_.empty()) return false;
  committed_.erase(by_expiry_.begin()->second);
  by_expiry_.erase(by_expiry_.begin());
  if (!warned_) {
    warned_ = true;
    log::Warn("webhook replay memory is full; the oldest requests are forgotten before the window ends",
              {{"capacity", capacity_}});
  }
  return true;
}

ReplayGuard::Reservation ReplayGuard::Reserve(std::string_view identity, Clock::time_point now) {
  Digest d = digestOf(identity);
  std::lock_guard lock(mu_);
  // Done before the lookup, so that an expired identity is not called a replay, and before the
  // size test, so that it takes no room.
  dropExpired(now);
  if (committed_.contains(d) || reserved_.contains(d)) return Reservation::kReplay;
  if (committed_.size() + reserved_.size() >= capacity_ && !evictOldest()) return Reservation::kBusy;
  reserved_.insert(d);
  return Reservation::kReserved;
}

void ReplayGuard::Commit(std::string_view identity, Clock::time_point expires) {
  Digest d = digestOf(identity);
  std::lock_guard lock(mu_);
  // Without a reservation nothing is committed, so a late Commit after Release has no effect.
  if (reserved_.erase(d) == 0) return;
  if (auto [it, inserted] = committed_.emplace(d, expires); inserted) by_expiry_.emplace(expires, d);
}

void ReplayGuard::Release(std::string_view identity) {
  Digest d = digestOf(identity);
  std::lock_guard lock(mu_);
  reserved_.erase(d);
}

size_t ReplayGuard::Size() const {
  std::lock_guard lock(mu_);
  return committed_.size() + reserved_.size();
}

}  // namespace talvo::webhook
