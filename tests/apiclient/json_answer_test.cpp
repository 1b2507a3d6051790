#include "apiclient/json_answer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace talvo::apiclient {
namespace {

// Members the filter refuses are never built, at any depth; the path names
// the members above (arrays add an empty name); the first value ends the
// parse.
TEST(ParseFirstValueTest, SkipsRefusedMembersAndStopsAfterTheFirstValue) {
  std::vector<std::string> seen;
  auto keep = [&](std::span<const std::string> path, std::string_view key) {
    std::string where;
    for (const std::string& p : path) where += p + "/";
    seen.push_back(where + std::string(key));
    return key != "junk";
  };
  auto got = ParseFirstValue(
      R"( {"a":[{"junk":{"deep":[1,{"x":2}]},"b":1}],"junk":[3],"c":{"d":{"junk":4}}} trailing)", keep);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, nlohmann::json::parse(R"({"a":[{"b":1}],"c":{"d":{}}})"));
  for (const char* path : {"a", "a//junk", "a//b", "junk", "c", "c/d", "c/d/junk"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), path), seen.end()) << path;
  }
}

TEST(ParseFirstValueTest, ScalarsAndErrors) {
  EXPECT_EQ(*ParseFirstValue("  null  x"), nullptr);
  EXPECT_EQ(*ParseFirstValue("\"s\"  "), "s");
  EXPECT_EQ(*ParseFirstValue("[1,2] [3]"), nlohmann::json({1, 2}));
  for (const char* bad : {"", "{", "[1,", "{\"a\" 1}", "nul"}) {
    auto got = ParseFirstValue(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message().find("[json.exception"), std::string::npos);
  }
}

}  // namespace
}  // namespace talvo::apiclient
