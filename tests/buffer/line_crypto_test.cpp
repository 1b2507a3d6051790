/*
 * Checks how a hex key becomes a record key, and how records are sealed into single base64 lines
 * and opened again. DeriveBufferKey supplies the LineKey in several tests, EncryptLine and
 * LineSealer produce lines, and DecryptLine reads both kinds back. A decoded line holds a 12-byte
 * nonce, ciphertext as long as the text, and a 16-byte tag, hence the 28 extra bytes. LineSealer
 * keeps a nonce pool between calls, so its tests compare nonces across many records and across a
 * fork. Error texts are compared whole, so rewording one breaks a test.
 */
#include "buffer/line_crypto.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/codec.h"

namespace talvo::buffer {
namespace {

// 64 hex digits make 32 key bytes. The last 16 digits repeat the 16 before them in upper case, so
// both cases have to decode.
constexpr char kHmacKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";

TEST(DeriveBufferKey, MatchesHkdfSha256) {
  auto key = DeriveBufferKey(kHmacKey);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // HKDF-SHA256(ikm = key bytes, salt = none, info = "talvo-buffer-encryption", 32),
  // computed with Python's hmac module.
  EXPECT_EQ(HexEncode(key->Bytes()), "553fb42f54a9c2a79503593518adcc0ca73da68c2141a74d530a32d688cc0aa1");
}

TEST(DeriveBufferKey, Errors) {
  EXPECT_EQ(DeriveBufferKey("").error().Message(), "hmac_key must not be empty");
  EXPECT_EQ(DeriveBufferKey("abc").error().Message(),
            "hmac_key is not valid hex: encoding/hex: odd length hex string");
}

TEST(LineCrypto, RoundTripAddsNonceAndTag) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  for (std::string plain : {std::string(), std::string(R"({"timestamp":"2024-01-01T00:00:00Z"})"),
                            std::string(100000, 'x')}) {
    auto line = EncryptLine(key, plain);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(line->find('\n'), std::string::npos);
    // The empty text still gives 28 bytes, and the 100000-byte text gives 100028.
    EXPECT_EQ(Base64Decode(*line)->size(), plain.size() + 28);
    auto back = DecryptLine(key, *line);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce per record: the same text never gives the same line.
  EXPECT_NE(*EncryptLine(key, "same"), *EncryptLine(key, "same"));
}

TEST(LineCrypto, KeySizes) {
  for (size_t size : {16, 24, 32}) {
    LineKey key(std::string(size, 'k'));
    EXPECT_EQ(*DecryptLine(key, *EncryptLine(key, "abc")), "abc") << size;
  }
  LineKey bad(std::string(7, 'k'));
  EXPECT_EQ(EncryptLine(bad, "abc").error().Message(), "create cipher: crypto/aes: invalid key size 7");
  // 40 bytes is more than nonce plus tag, so the input cannot fail for its length and the key size
  // decides the error.
  EXPECT_EQ(DecryptLine(bad, Base64Encode(std::string(40, 'a'))).error().Message(),
            "create cipher: crypto/aes: invalid key size 7");
}

TEST(LineCrypto, DecryptErrors) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  LineKey other = *DeriveBufferKey("ff");
  std::string good = *EncryptLine(key, "secret");
  std::string damaged = *Base64Decode(good);
  // "secret" seals to 12 + 6 + 16 = 34 bytes, so offset 14 is the third ciphertext byte. One
  // flipped bit there must make the tag check fail.
  damaged[14] ^= 1;
  // Byte 3 of "not base64!" is the space. 27 bytes is one short of nonce plus tag, yet it is
  // expected to fail authentication and not the length check that stops 5 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "base64 decode: illegal base64 data at input byte 3"},
      {Base64Encode("short"), "ciphertext too short: 5 bytes"},
      {Base64Encode(std::string(27, 'n')), "decrypt: cipher: message authentication failed"},
      {Base64Encode(damaged), "decrypt: cipher: message authentication failed"},
  };
  for (const auto& [line, want] : cases) {
    auto r = DecryptLine(key, line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_EQ(DecryptLine(other, good).error().Message(), "decrypt: cipher: message authentication failed");
}

TEST(LineSealer, LinesDecryptAndUseStandardBase64) {
  for (size_t size : {16, 24, 32}) {
    LineKey key(std::string(size, 'k'));
    LineSealer sealer(key);
    // Every remainder of the record length modulo 3, so every padding form.
    for (size_t n = 0; n < 70; ++n) {
      std::string plain(n, static_cast<char>('a' + n % 26));
      std::string out = "prefix|";
      ASSERT_TRUE(sealer.Seal(plain, out).has_value()) << size << " " << n;
      ASSERT_TRUE(out.starts_with("prefix|"));
      // Seal appends to its output, so the line starts after the 7 characters of "prefix|".
      std::string line = out.substr(7);
      auto raw = Base64Decode(line);
      ASSERT_TRUE(raw.has_value()) << line;
      EXPECT_EQ(raw->size(), n + 28);
      // Encoding the decoded bytes again must give the same text, which pins the alphabet and the
      // padding and not just the content.
      EXPECT_EQ(Base64Encode(*raw), line);
      EXPECT_EQ(*DecryptLine(key, line), plain);
    }
  }
}

TEST(LineSealer, NoncesAreNeverReused) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  LineSealer sealer(key);
  std::set<std::string> nonces;
  // Several refills of the nonce pool.
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    ASSERT_TRUE(sealer.Seal("x", line).has_value());
    // insert reports false for a value already in the set, so a repeated nonce fails here with its
    // round number.
    EXPECT_TRUE(nonces.insert(Base64Decode(line)->substr(0, 12)).second) << i;
  }
}

TEST(LineSealer, ForkedChildDoesNotReuseParentNonces) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  LineSealer sealer(key);
  std::string first;
  ASSERT_TRUE(sealer.Seal("x", first).has_value());  // fills the pool
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child starts with a copy of the parent's memory, filled pool included. Unless the sealer
    // notices the fork, both processes would hand out the same next nonce.
    std::string line;
    bool ok = sealer.Seal("x", line).has_value();
    std::string nonce = ok ? Base64Decode(line)->substr(0, 12) : std::string(12, '\0');
    ssize_t n = ::write(fds[1], nonce.data(), nonce.size());
    ::_exit(n == 12 ? 0 : 1);
  }
  ::close(fds[1]);
  char child_nonce[12];
  // The parent has closed its own write end, so a child that dies before writing gives end of file
  // here and not an endless wait.
  ASSERT_EQ(::read(fds[0], child_nonce, sizeof child_nonce), 12);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's second seal draws the nonce that follows the fork, the very one an unchanged copy
  // of the pool would have given the child.
  std::string line;
  ASSERT_TRUE(sealer.Seal("x", line).has_value());
  EXPECT_NE(Base64Decode(line)->substr(0, 12), std::string(child_nonce, sizeof child_nonce));
}

TEST(LineSealer, BadKeySizeFailsEverySeal) {
  LineSealer sealer(LineKey(std::string(7, 'k')));
  std::string out = "kept";
  // The constructor has no way to return the error, so it surfaces at Seal, which must leave the
  // caller's text as it was.
  EXPECT_EQ(sealer.Seal("abc", out).error().Message(), "create cipher: crypto/aes: invalid key size 7");
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace talvo::buffer
