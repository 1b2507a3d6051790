/*
 * Checks that ReadJson and ReadFirstJsonValue refuse text that is too large, too deep or too full,
 * and that their errors stay free of the text itself. Calls that pass small limits reach them with
 * short literals; calls that pass none meet the defaults. ReadJson takes the whole text as one
 * value, while ReadFirstJsonValue stops after the first and ignores the tail.
 */
#include "core/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Documents over a limit are refused by their shape, before anything is
// built; the error names the limit and never quotes the document.
TEST(JsonReaderTest, RefusesDocumentsOverALimit) {
  JsonLimits small{.max_bytes = 64, .max_depth = 3, .max_values = 10};
  // The last row holds six values, the object and its five numbers, yet it passes the limit of 10,
  // so the count takes in more than those.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(65, ' '), "document of 65 bytes is larger than the limit of 64"},
      {"[[[[1]]]]", "nesting deeper than 3 levels"},
      {"{\"a\":{\"b\":[{}]}}", "nesting deeper than 3 levels"},
      {"[1,2,3,4,5,6,7,8,9,10,11]", "more than 10 values"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5}", "more than 10 values"},
  };
  for (const Case& c : cases) {
    auto got = ReadJson(c.text, small);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
  // Brackets and separators inside strings do not count.
  auto inside = ReadJson(R"(["[[[[,,,,::::{{{{", "\"[[[["])", small);
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ(inside->size(), 2u);
}

TEST(JsonReaderTest, DefaultLimitsStopABracketBombAndATinyValueFlood) {
  // The text is also unclosed and so invalid, yet the nesting error wins: depth is checked before
  // a parser could complain.
  auto bomb = ReadJson(std::string(1 << 20, '['));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().Message(), "nesting deeper than 64 levels");
  std::string flood = "[";
  for (int i = 0; i < 1'100'000; ++i) flood += "0,";
  flood += "0]";
  auto many = ReadJson(flood);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "more than 1000000 values");
  auto big = ReadJson(std::string(10 * 1024 * 1024 + 1, ' '));
  ASSERT_FALSE(big);
}

TEST(JsonReaderTest, ParserErrorsCarryNoExcerptOfTheDocument) {
  for (const char* bad : {"{\"secret-token-value\" 1}", "[1,", "", "nul", "[1] x"}) {
    auto got = ReadJson(bad);
    ASSERT_FALSE(got) << bad;
    // Messages of nlohmann::json exceptions start with this tag and can quote the last token read.
    EXPECT_EQ(got.error().Message().find("[json.exception"), std::string::npos) << bad;
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
  }
}

TEST(JsonReaderTest, FirstValueLimitsApplyToThatValueOnly) {
  JsonLimits small{.max_bytes = 16, .max_depth = 2, .max_values = 100};
  // The tail has six open brackets and takes the text past 16 bytes, but only the 5 bytes and two
  // levels of [[1]] are measured.
  auto got = ReadFirstJsonValue("[[1]] [[[[[[ and a long tail of anything at all", nullptr, small);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, nlohmann::json::parse("[[1]]"));
  EXPECT_FALSE(ReadFirstJsonValue("[[[1]]]", nullptr, small));
  auto long_value = ReadFirstJsonValue("[\"" + std::string(40, 'x') + "\"]", nullptr, small);
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().Message(), "value larger than the limit of 16 bytes");
}

}  // namespace
}  // namespace talvo
