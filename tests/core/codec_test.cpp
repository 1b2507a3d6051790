/*
 * Checks the hex and Base64 codecs, the random byte source and the UUID generator. Codec tests
 * compare against fixed text in both directions, so an encoder and decoder that share a mistake
 * would still fail. For hex and padded Base64 the exact error message is checked too. Random
 * output has no fixed answer, so it is judged by size, shape and the absence of repeats.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <set>

#include "core/uuid.h"

namespace talvo {
namespace {

TEST(HexTest, EncodesLowerAndDecodesBothCases) {
  // The explicit length 4 keeps the leading NUL, which would otherwise end the literal and leave
  // an empty string.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  auto d = HexDecode("00FF10aB");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(HexTest, Errors) {
  EXPECT_EQ(HexDecode("0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("a\n").error().Message(), "encoding/hex: invalid byte: U+000A");
}

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  // The last pair reaches both special characters: fb ff 00 splits into the six-bit values 62, 63,
  // 60, 0, which give "+/8A".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(Base64Encode(raw), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d.has_value()) << enc << ": " << d.error().Message();
    EXPECT_EQ(*d, raw) << enc;
  }
}

TEST(Base64Test, RejectsWhatIsNotStrictStandardBase64) {
  // An unpadded group is reported at its first byte (0 or 4), but "Zg=" at 3, the end of the
  // input, where the second '=' is due.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},       // missing padding
      {"Zm9vYg", "illegal base64 data at input byte 4"},   // missing padding, 2nd group
      {"Zg=", "illegal base64 data at input byte 3"},      // half padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {" Zm9v", "illegal base64 data at input byte 0"},
      {"-_8A", "illegal base64 data at input byte 0"},     // URL alphabet
      {"Zm=v", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, want] : cases) {
    auto d = Base64Decode(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Message(), want) << text;
  }
}

TEST(Base64Test, URLFormWithoutPadding) {
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff\x00", 3)), "-_8A");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLDecode("Zg").value(), "f");
  EXPECT_EQ(Base64URLDecode("-_8A").value(), std::string("\xfb\xff\x00", 3));
  EXPECT_FALSE(Base64URLDecode("Zg==").has_value());
  EXPECT_FALSE(Base64URLDecode("+/8A").has_value());
  // The fifth character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("Zm9vY").has_value());
}

TEST(RandomTest, BytesDiffer) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(UUIDTest, Version4TextForm) {
  auto well_formed = [](const std::string& id) {
    if (id.size() != 36 || id[14] != '4') return false;
    // The variant bits are 10xx, so this digit can be 8, 9, a or b.
    if (std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Catches both a missing dash and a stray one.
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(well_formed(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace talvo
