// RecentHashes: the hashes of the inputs a thread hashed last, so that an
// address or domain seen again is not canonicalised and hashed again.
//
// A mail log repeats itself: a handful of recipient domains, the HELO names
// of the same clients and the same senders come back on line after line, and
// each hash costs two SHA-256 rounds plus the canonical form. A lookup costs
// one short hash and at most two comparisons.
//
// Two-way set-associative: each input belongs to one set of two slots,
// chosen by a hash of its bytes, and a new input replaces the one of the two
// used less recently. So two inputs that keep coming back stay together even
// when they fall in the same set, whatever the hash makes of their texts (in
// a direct-mapped cache two such domains would evict each other on every
// event); an input is evicted only when two others of its set arrived since
// it was last found. A slot holds the key's Id (HmacSha256::Id), the kind of
// input (canonical forms of addresses and domains differ), the input's bytes,
// compared in full on every lookup, and the quoted hash. Inputs longer than
// kMaxInput are not kept.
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
  static constexpr size_t kWays = 2;
  static constexpr size_t kSets = 512;
  static constexpr size_t kMaxInput = 62;
  static constexpr size_t kQuoted = 66;  // '"' + 64 hex digits + '"'

  enum class Kind : uint8_t { kAddress = 1, kDomain = 2 };

  // This thread's cache.
  static RecentHashes& ForThisThread();

  // The quoted hash stored for `input` under `key` and `kind`, or nullptr.
  // A hit makes its slot the one used last in its set.
  const char* Find(uint64_t key, Kind kind, std::string_view input);
  // Keeps `quoted` (kQuoted bytes) as the hash of `input`, in the slot of its
  // set used less recently.
  void Store(uint64_t key, Kind kind, std::string_view input, const char* quoted);

  // The set that `input` of `kind` belongs to.
  static size_t SetOf(Kind kind, std::string_view input);

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty (key Ids start at 1)
    Kind kind = Kind::kAddress;
    uint8_t length = 0;
    char input[kMaxInput];
    char quoted[kQuoted];
    bool Holds(uint64_t key, Kind kind, std::string_view input) const;
  };
  struct Set {
    std::array<Slot, kWays> ways;
    uint8_t last = 0;  // the way found or stored last
  };

  std::array<Set, kSets> sets_{};
};

}  // namespace talvo::hasher
