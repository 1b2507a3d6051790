// SeenRows: the identities of the rows a cloud poller has delivered, each
// with the row's own time, kept for as long as a window may list the row
// again.
//
// An identity is the first 16 bytes of the SHA-256 of the event's SourceKey:
// a fixed 24 bytes per row (with its time) whatever the row holds, and no
// address or other text of the row in memory or in the state file.
//
// Bounded: rows dated after the poll's clock are kept at most
// kMaxFutureRows (they stay until their own time has passed the horizon),
// and all rows at most kMaxSeenRows; past that the oldest are forgotten
// first (a forgotten row listed again would go out again, under the same
// event id).
//
// Not thread-safe: PollWindow guards it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace talvo::cloud {

inline constexpr size_t kMaxSeenRows = 1'000'000;
inline constexpr size_t kMaxFutureRows = 10'000;

using RowDigest = std::array<uint8_t, 16>;

// The identity of a row by its event's SourceKey.
RowDigest DigestOf(std::string_view source_key);

class SeenRows {
 public:
  bool Contains(const RowDigest& id) const { return rows_.contains(id); }
  // Remembers a row dated `second` (Unix seconds); `now_second` tells rows
  // dated in the future apart. False when it was not remembered (the bound
  // of future rows is reached).
  bool Add(const RowDigest& id, int64_t second, int64_t now_second);
  // Forgets rows dated before `floor_second`; then, above kMaxSeenRows, the
  // oldest. Returns how many were forgotten by the bound.
  size_t Prune(int64_t floor_second, int64_t now_second);
  size_t Size() const { return rows_.size(); }

  // 24 bytes per row: the digest and the second, big-endian.
  std::string Encode() const;
  static Result<SeenRows> Decode(std::string_view bytes, int64_t now_second);

 private:
  struct DigestHash {
    size_t operator()(const RowDigest& d) const;
  };
  std::unordered_map<RowDigest, int64_t, DigestHash> rows_;
  size_t future_ = 0;  // rows dated after the clock when they were added
};

}  // namespace talvo::cloud
