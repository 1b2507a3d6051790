/*
 * Pins down the exact text the JSON writer produces for strings, numbers, nested structures and
 * parsed nlohmann values. Two helpers wrap the append functions so that cases can be tables of
 * input and expected output. The expectations are literals except in the deep-nesting test, which
 * compares against nlohmann's own dump.
 */
#include "json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvo::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Dbl(double v) {
  std::string out;
  AppendDouble(out, v);
  return out;
}

TEST(WriterTest, StringEscapes) {
  // The control-character input gives its length explicitly, because a literal starting with NUL
  // would otherwise become an empty string. U+2028 and U+2029 are escaped although they are valid
  // UTF-8, while 0x7f and "/" pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
      {"/", "\"/\""},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD.
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xC3", "\"\\ufffd\""},                          // truncated sequence
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},               // overlong '/'
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},    // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want) << want;
}

TEST(WriterTest, FloatsMatchReferenceEncoding) {
  // Plain decimals are expected from 1e-6 up to but not including 1e21, and exponents outside that
  // range: 1e20 is written out in full, 1e21 is not. Digits are the shortest that read back as the
  // same double, so 2^64 ends in 552000. 9007199254740993 is 2^53+1, which no double holds, so the
  // literal itself already rounds to ...992.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551615.0, "18446744073709552000"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Dbl(v), want) << want;
  // JSON has no notation for NaN or infinity.
  EXPECT_EQ(Dbl(std::nan("")), "null");
  EXPECT_EQ(Dbl(std::numeric_limits<double>::infinity()), "null");
}

TEST(WriterTest, IntegersBeyondDoublePrecisionStayExact) {
  std::string out;
  // 2^53+1 would come out as ...992 if the integer passed through a double on its way.
  AppendInt(out, 9007199254740993);
  out += ' ';
  AppendInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  AppendUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "9007199254740993 -9223372036854775808 18446744073709551615");
}

TEST(WriterTest, WriterPlacesCommasInNestedStructures) {
  std::string buf;
  Writer w(buf);
  w.BeginObject();
  w.Field("a", int64_t{1});
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  // Empty containers must count as elements of the outer array, or the comma after each of them
  // would be lost.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("x");
  w.Null();
  w.EndArray();
  w.Field("ok", true);
  w.Key("raw");
  // Raw text is copied unchanged but still counts as the key's value, so the field after it gets
  // its comma.
  w.Raw("{\"z\":1}");
  w.Field("d", 1e21);
  w.EndObject();
  EXPECT_EQ(buf, "{\"a\":1,\"list\":[1,{},[],\"x\",null],\"ok\":true,\"raw\":{\"z\":1},\"d\":1e+21}");
}

TEST(WriterTest, EncodeSortsKeysAndKeepsNumberKinds) {
  auto v = nlohmann::json::parse(
      R"({"b":1,"a":[1.0,2,-3,18446744073709551615,1e-7],"B":"<x>","":null,"\u00e9":true})");
  EXPECT_EQ(Encode(v),
            "{\"\":null,\"B\":\"\\u003cx\\u003e\",\"a\":[1,2,-3,18446744073709551615,1e-7],\"b\":1,"
            "\"\xC3\xA9\":true}");
}

// Long runs of plain bytes are scanned many at a time; a byte that needs
// escaping must be found at every position of such a run.
TEST(WriterTest, EscapesAnywhereInLongStrings) {
  // Entries whose two sides are equal check that the scan does not stop and escape bytes that
  // should pass through.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x82", "\\ufffd\\ufffd"}, {"\x7f", "\x7f"}, {" ", " "}, {"~", "~"},
  };
  for (const auto& [special, escaped] : specials) {
    // With 40 plain bytes around it, the special sequence starts at each offset from 0 to 39, so
    // it also falls on and across 8-, 16- and 32-byte boundaries.
    for (size_t at = 0; at < 40; ++at) {
      std::string before(at, 'a');
      std::string after(40 - at, 'z');
      EXPECT_EQ(Str(before + special + after), "\"" + before + escaped + after + "\"") << escaped << " at " << at;
    }
  }
}

// Nesting deeper than the writer's inline bookkeeping still places commas.
TEST(WriterTest, DeepNestingMatchesReference) {
  nlohmann::json v = nlohmann::json::array({1, 2});
  // Each round wraps the previous value as the middle element: the first gives [0,[1,2],{"k":2}].
  // The object behind it needs a comma after the inner array closes, so the state of every outer
  // level must survive the descent.
  for (int depth = 0; depth < 80; ++depth) v = nlohmann::json::array({depth, v, nlohmann::json::object({{"k", v.size()}})});
  // Only integers, arrays and a plain key occur, so differences in escaping or float format cannot
  // affect the comparison.
  EXPECT_EQ(Encode(v), v.dump());
}

}  // namespace
}  // namespace talvo::json
