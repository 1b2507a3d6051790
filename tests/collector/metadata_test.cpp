#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "collector/metadata.h"

namespace talvo::collector {
namespace {

std::string JSONOf(const MetadataMap& m) {
  std::string out;
  json::Writer w(out);
  m.WriteJSON(w);
  return out;
}

// Every insertion order of the same entries gives the same map and the same
// JSON, with keys in byte order exactly as the encoder writes a JSON object
// (upper case before lower case, bytes of 0x80 and above last, a prefix
// before its extensions).
TEST(MetadataMap, KeysInByteOrderWhateverTheInsertionOrder) {
  std::vector<MetadataMap::Entry> entries = {
      {"queue_id", "Q"},
      {"collector", "postfix"},
      {"Z", "upper"},
      {"\xc3\xa9t\xc3\xa9", "non-ascii key"},
      {"queue", "prefix"},
      {"", "empty key"},
      {"n", MetadataValue(nlohmann::json{{"b", 1}, {"a", nullptr}})},
  };
  const std::string want = R"({"":"empty key","Z":"upper","collector":"postfix","n":{"a":null,"b":1},)"
                           R"("queue":"prefix","queue_id":"Q",)" "\"\xc3\xa9t\xc3\xa9\":\"non-ascii key\"}";
  // The same bytes as the encoder gives a JSON object of these entries.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : entries) object[key] = value.ToJSON();
  ASSERT_EQ(json::Encode(object), want);

  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const MetadataMap first = [&] {
    MetadataMap m;
    for (const auto& [key, value] : entries) m.Set(key, value);
    return m;
  }();
  do {
    MetadataMap m;
    for (const auto& [key, value] : entries) m.Set(key, value);
    ASSERT_EQ(JSONOf(m), want);
    ASSERT_EQ(m, first);
    std::vector<std::string> keys;
    for (const auto& [key, value] : m) keys.push_back(key);
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  } while (std::next_permutation(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(MetadataMap, SetReplacesAndFindLooksUp) {
  MetadataMap m = {{"collector", "postfix"}, {"delivery_status", "sent"}, {"queue_id", "Q"}};
  for (const char* key : {"collector", "delivery_status", "queue_id"}) {
    m.Set(key, std::string("new ") + key);
    EXPECT_EQ(m.FindText(key), std::string("new ") + key);
  }
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.Find("absent"), nullptr);
  EXPECT_EQ(m.FindText("absent"), std::nullopt);
  EXPECT_EQ(m.Find("collectors"), nullptr);  // a key that sorts after a present one
  EXPECT_EQ(m.Find("a"), nullptr);           // before all

  // A later entry for the same key wins, as a later Set does.
  MetadataMap twice = {{"k", "first"}, {"k", "second"}};
  EXPECT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.FindText("k"), "second");

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(JSONOf(m), "{}");
}

TEST(MetadataValue, JSONStringsAreTextsOtherValuesStayJSON) {
  MetadataValue from_json(nlohmann::json("x <y>"));
  EXPECT_TRUE(from_json.IsText());
  EXPECT_EQ(from_json, MetadataValue("x <y>"));

  MetadataMap m;
  m.Set("n", MetadataValue(nlohmann::json(12)));
  m.Set("o", MetadataValue(nlohmann::json::object()));
  m.Set("z", MetadataValue(nlohmann::json()));
  ASSERT_NE(m.Find("n"), nullptr);
  EXPECT_FALSE(m.Find("n")->IsText());
  EXPECT_EQ(m.Find("n")->AsText(), nullptr);
  EXPECT_EQ(m.FindText("n"), std::nullopt);  // present, but not a text
  EXPECT_EQ(*m.Find("n")->AsJSON(), 12);
  EXPECT_NE(MetadataValue(nlohmann::json(12)), MetadataValue("12"));
  EXPECT_EQ(JSONOf(m), R"({"n":12,"o":{},"z":null})");
}

}  // namespace
}  // namespace talvo::collector
