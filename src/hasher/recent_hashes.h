// RecentHashes: the hashes of the inputs a thread hashed last, so that an
// address or domain seen again is not canonicalised and hashed again.
//
// A mail log repeats itself: a handful of recipient domains, the HELO names
// of the same clients and the same senders come back on line after line, and
// each hash costs two SHA-256 rounds plus the canonical form. A lookup costs
// one short hash and one comparison.
//
// Direct-mapped: each input has one slot, chosen by a hash of its bytes; a
// newer input that falls in the same slot replaces the older one. A slot
// holds the key's Id (HmacSha256::Id), the kind of input (canonical forms of
// addresses and domains differ), the input's bytes, compared in full on every
// lookup, and the quoted hash. Inputs longer than kMaxInput are not kept.
//
// One per thread (ForThisThread), so no locking; allocated on a thread's
// first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvo::hasher {

class RecentHashes {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxInput = 62;
  static constexpr size_t kQuoted = 66;  // '"' + 64 hex digits + '"'

  enum class Kind : uint8_t { kAddress = 1, kDomain = 2 };

  // This thread's cache.
  static RecentHashes& ForThisThread();

  // The quoted hash stored for `input` under `key` and `kind`, or nullptr.
  const char* Find(uint64_t key, Kind kind, std::string_view input) const;
  // Keeps `quoted` (kQuoted bytes) as the hash of `input`.
  void Store(uint64_t key, Kind kind, std::string_view input, const char* quoted);

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty (key Ids start at 1)
    Kind kind = Kind::kAddress;
    uint8_t length = 0;
    char input[kMaxInput];
    char quoted[kQuoted];
  };
  static size_t slotOf(Kind kind, std::string_view input);

  std::array<Slot, kSlots> slots_{};
};

}  // namespace talvo::hasher
