#include "hasher/event_id.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "hasher/hasher.h"

namespace talvo::hasher {
namespace {

constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";

HmacSha256 Mac(std::string_view hex = kKeyHex) { return HmacSha256(*HexDecode(hex)); }
HmacSha256 IdMac(std::string_view hex = kKeyHex) { return EventIdMac(Mac(hex)); }

bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Computed independently: HMAC-SHA256 under kKeyHex of the 64 bytes of
// kEventIdDomain + the source key, first 16 bytes, version and variant bits
// set.
TEST(EventId, DerivedIdMatchesIndependentComputation) {
  EXPECT_EQ(DeriveEventId(IdMac(), "7:postfix3:abc").view(), "f09dced2-02b5-4373-86bd-605020889f55");
  EXPECT_EQ(DeriveEventId(IdMac(), "").view(), "1fdf40fd-2f8c-4919-b139-fca3fab4ca2c");
}

TEST(EventId, DerivedIdIsStablePerKeyAndSourceKey) {
  const std::string key = collector::MakeSourceKey({"postfix", "fp", "12", "3"});
  UUIDText id = DeriveEventId(IdMac(), key);
  EXPECT_TRUE(IsUUIDv4(id.view())) << id;
  EXPECT_EQ(DeriveEventId(IdMac(), key), id);
  EXPECT_NE(DeriveEventId(IdMac(), collector::MakeSourceKey({"postfix", "fp", "12", "4"})), id);
  EXPECT_NE(DeriveEventId(IdMac("ff" + std::string(kKeyHex).substr(2)), key), id);
}

// An id never equals the other hashes the agent sends for the same text.
TEST(EventId, DomainSeparatedFromOtherHashes) {
  std::string plain;
  Mac().SumHex("user@example.com", plain);
  std::string id = DeriveEventId(IdMac(), "user@example.com").str();
  std::erase(id, '-');
  // The first 12 digits come straight from the MAC (no version bits).
  EXPECT_NE(plain.substr(0, 12), id.substr(0, 12));
}

TEST(EventId, ChoiceOfId) {
  HmacSha256 mac = IdMac();
  collector::RawEvent set;
  set.EventID = *UUIDText::Parse("0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21");
  set.SourceKey = "7:postfix3:abc";
  EXPECT_EQ(EventIdFor(mac, set), set.EventID) << "an id already made is kept";

  collector::RawEvent keyed;
  keyed.SourceKey = "7:postfix3:abc";
  EXPECT_EQ(EventIdFor(mac, keyed).view(), "f09dced2-02b5-4373-86bd-605020889f55");

  collector::RawEvent anonymous;
  UUIDText a = EventIdFor(mac, anonymous);
  UUIDText b = EventIdFor(mac, anonymous);
  EXPECT_TRUE(IsUUIDv4(a.view())) << a;
  EXPECT_NE(a, b) << "no identity: a new random id each time";
}

// Both encoders give an event with a source key its derived id, and one
// without any id a fresh random id.
TEST(EventId, PayloadsCarryTheChosenId) {
  auto h = Hasher::New(kKeyHex);
  ASSERT_TRUE(h.has_value());
  collector::RawEvent e;
  e.SenderEmail = "a@example.com";
  e.SourceKey = "7:postfix3:abc";
  EXPECT_EQ(h->Transform(e).event_id, "f09dced2-02b5-4373-86bd-605020889f55");
  std::string out;
  h->AppendPayloadJSON(e, out);
  EXPECT_EQ(nlohmann::json::parse(out)["event_id"], "f09dced2-02b5-4373-86bd-605020889f55");

  collector::RawEvent none;
  std::string first, second;
  h->AppendPayloadJSON(none, first);
  h->AppendPayloadJSON(none, second);
  const std::string id = nlohmann::json::parse(first)["event_id"];
  EXPECT_TRUE(IsUUIDv4(id)) << first;
  EXPECT_NE(id, nlohmann::json::parse(second)["event_id"]);
  EXPECT_TRUE(IsUUIDv4(*h->Transform(none).event_id));
}

}  // namespace
}  // namespace talvo::hasher
