// HMAC-SHA256 with a key prepared once.
//
// The key's inner and outer pad blocks are absorbed into two SHA-256 states
// at construction; each MAC then starts from copies of those states instead
// of hashing the pads again, which halves the work for the short inputs
// hashed here. The states are plain values, so a copy is a memcpy with no
// allocation and no library dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talvo::hasher {

class HmacSha256 {
 public:
  // Prepares the key state. `key` may be of any length (keys longer than the
  // block size are hashed first, as RFC 2104 says).
  explicit HmacSha256(std::string_view key);

  // The 32-byte MAC of `data`. Safe to call from many threads at once: the
  // prepared states are only read, and each call works on its own copies.
  std::array<uint8_t, 32> Sum(std::string_view data) const;

  // Sum(data) as 64 lower-case hexadecimal digits, written over `out`.
  void SumHex(std::string_view data, std::string& out) const;

  // Sum(data) as 64 lower-case hexadecimal digits written to `out[0..63]`.
  void SumHex(std::string_view data, char* out) const;

  // This prepared key with `prefix` absorbed once here as the start of every
  // input: Sum(data) of the result is Sum(prefix + data) of this one. A
  // prefix of whole 64-byte blocks makes each Sum cost what `data` alone
  // costs. The result has an Id of its own.
  HmacSha256 WithPrefix(std::string_view prefix) const;

  // A number that names this prepared key within the process: copies share
  // it, and no other HmacSha256 ever gets it (so results may be cached
  // under it).
  uint64_t Id() const { return id_; }

 private:
  struct State;
  HmacSha256() = default;
  static uint64_t NextId();
  std::shared_ptr<const State> state_;
  uint64_t id_ = 0;
};

}  // namespace talvo::hasher
