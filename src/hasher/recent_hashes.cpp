#include "hasher/recent_hashes.h"

#include <cstring>
#include <memory>

#include "core/short_hash.h"

namespace talvo::hasher {

RecentHashes& RecentHashes::ForThisThread() {
  thread_local std::unique_ptr<RecentHashes> cache = std::make_unique<RecentHashes>();
  return *cache;
}

size_t RecentHashes::slotOf(Kind kind, std::string_view input) {
  size_t h = static_cast<size_t>(HashShortText(input)) ^ static_cast<size_t>(kind);
  return h & (kSlots - 1);
}

const char* RecentHashes::Find(uint64_t key, Kind kind, std::string_view input) const {
  if (input.empty() || input.size() > kMaxInput) return nullptr;
  const Slot& s = slots_[slotOf(kind, input)];
  if (s.key != key || s.kind != kind || s.length != input.size() ||
      std::memcmp(s.input, input.data(), input.size()) != 0) {
    return nullptr;
  }
  return s.quoted;
}

void RecentHashes::Store(uint64_t key, Kind kind, std::string_view input, const char* quoted) {
  if (input.empty() || input.size() > kMaxInput) return;
  Slot& s = slots_[slotOf(kind, input)];
  s.key = key;
  s.kind = kind;
  s.length = static_cast<uint8_t>(input.size());
  std::memcpy(s.input, input.data(), input.size());
  std::memcpy(s.quoted, quoted, kQuoted);
}

}  // namespace talvo::hasher
