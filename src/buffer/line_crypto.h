// Line encryption shared by the disk buffer and the daemon's pending results
// file: AES-256-GCM under a key derived from the agent's hmac_key, one record
// per line as standard padded Base64 of nonce (12 random bytes), ciphertext
// (as long as the plain text) and the 16-byte tag, with no additional data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvo::buffer {

// Raw AES key bytes, wiped from memory when destroyed. The default value is
// empty, meaning "no encryption" to the disk buffer.
class LineKey {
 public:
  LineKey() = default;
  explicit LineKey(std::string bytes) : bytes_(std::move(bytes)) {}
  LineKey(const LineKey&) = default;
  LineKey& operator=(const LineKey&) = default;
  LineKey(LineKey&&) noexcept = default;
  LineKey& operator=(LineKey&&) noexcept = default;
  ~LineKey();

  std::string_view Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// HKDF-SHA256 (RFC 5869) of the bytes of the hexadecimal `hmac_key`, no salt,
// info "talvo-buffer-encryption", 32 bytes out. Errors: "hmac_key must not be
// empty"; "hmac_key is not valid hex: <decoder error>".
Result<LineKey> DeriveBufferKey(std::string_view hmac_key);

// Encrypts `plain` under `key` (16, 24 or 32 bytes: AES-128/192/256-GCM) with
// a fresh random nonce and returns the Base64 line (no line end). Errors:
// "create cipher: ..." for another key length, "create GCM: ...",
// "generate nonce: ..." when the random source fails.
Result<std::string> EncryptLine(const LineKey& key, std::string_view plain);

// Encrypts lines as EncryptLine does, for many lines under one key: the
// cipher context keeps the expanded key between lines, nonces are taken from
// a block of random bytes fetched a few hundred at a time (each nonce is used
// once; a forked child never reuses the parent's unused ones), and the Base64
// text is written straight into the caller's buffer. Not thread-safe: one
// LineSealer per writer, or an external lock.
class LineSealer {
 public:
  // The key is copied into the cipher context; `key` need not outlive the
  // sealer.
  explicit LineSealer(const LineKey& key);
  ~LineSealer();
  LineSealer(const LineSealer&) = delete;
  LineSealer& operator=(const LineSealer&) = delete;

  // Appends the Base64 record of `plain` (no line end) to `out`. Errors as
  // EncryptLine's; on an error `out` is left as it was.
  Status Seal(std::string_view plain, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reverses EncryptLine. Errors: "base64 decode: ...", "ciphertext too short:
// N bytes" (fewer than 12 decoded bytes), "create cipher: ...",
// "create GCM: ...", "decrypt: cipher: message authentication failed" (wrong
// key, damaged line, or too short to hold a tag).
Result<std::string> DecryptLine(const LineKey& key, std::string_view line);

}  // namespace talvo::buffer
