/*
 * Looks up and stores quoted hashes in the calling thread's table. Find and Store reach a slot
 * through the same SetOf, so what one writes the other can find, and both turn away empty and
 * over-long inputs first. Find returns a pointer into the slot itself, whose text a later Store in
 * that set may overwrite.
 */
#include "hasher/recent_hashes.h"

#include <cstring>
#include <memory>

#include "core/short_hash.h"

namespace talvo::hasher {

RecentHashes& RecentHashes::ForThisThread() {
  thread_local std::unique_ptr<RecentHashes> cache = std::make_unique<RecentHashes>();
  return *cache;
}

size_t RecentHashes::SetOf(Kind kind, std::string_view input) {
  static_assert((kSets & (kSets - 1)) == 0, "a set is picked by the low bits of the hash");
  // The kinds 1 and 2 flip different low bits, so one text hashed as address and as domain falls
  // into two different sets.
  size_t h = static_cast<size_t>(HashShortText(input)) ^ static_cast<size_t>(kind);
  return h & (kSets - 1);
}

bool RecentHashes::Slot::Holds(uint64_t k, Kind kd, std::string_view in) const {
  return key == k && kind == kd && length == in.size() && std::memcmp(input, in.data(), in.size()) == 0;
}

const char* RecentHashes::Find(uint64_t key, Kind kind, std::string_view input) {
  if (input.empty() || input.size() > kMaxInput) return nullptr;
  Set& set = sets_[SetOf(kind, input)];
  for (uint8_t w = 0; w < kWays; ++w) {
    if (set.ways[w].Holds(key, kind, input)) {
      set.last = w;
      return set.ways[w].quoted;
    }
  }
  return nullptr;
}

void RecentHashes::Store(uint64_t key, Kind kind, std::string_view input, const char* quoted) {
  if (input.empty() || input.size() > kMaxInput) return;
  Set& set = sets_[SetOf(kind, input)];
  static_assert(kWays == 2, "the way used less recently is the other one");
  // With last at 0 the input goes to way 1, and last becomes 1.
  set.last = static_cast<uint8_t>(1 - set.last);
  Slot& s = set.ways[set.last];
  s.key = key;
  s.kind = kind;
  s.length = static_cast<uint8_t>(input.size());
  std::memcpy(s.input, input.data(), input.size());
  std::memcpy(s.quoted, quoted, kQuoted);
}

}  // namespace talvo::hasher
