// A hash for short texts (IDs, addresses, domain names) that are looked up
// once per log line or event: eight bytes at a time, mixed with
// multiplications. For texts of a few dozen bytes it costs a fraction of the
// general-purpose std::hash. Not keyed, like std::hash: it spreads ordinary
// input, it does not defend a table against chosen collisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace talvo {

namespace short_hash_detail {

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The finaliser of SplitMix64: every input bit reaches every output bit.
inline uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace short_hash_detail

inline uint64_t HashShortText(std::string_view text) noexcept {
  using short_hash_detail::Load8;
  using short_hash_detail::Mix;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t h = Mix(n ^ 0x9e3779b97f4a7c15ULL);
  if (n < 8) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return Mix(h ^ v);
  }
  for (size_t i = 0; i + 8 < n; i += 8) h = Mix(h ^ Load8(p + i));
  // The last eight bytes, overlapping the word before when the length is not
  // a multiple of eight (the length is mixed in already).
  return Mix(h ^ Load8(p + n - 8));
}

// HashShortText as the hasher of an unordered container with heterogeneous
// lookup (find a std::string key by a string_view).
struct ShortTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return static_cast<size_t>(HashShortText(text)); }
};

}  // namespace talvo
