#include "hasher/event_id.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <vector>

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

collector::LogPosition Position(uint8_t file_byte, int64_t line, uint32_t index) {
  collector::LogPosition p{.Line = line, .Index = index};
  for (size_t i = 0; i < p.File.size(); ++i) p.File[i] = static_cast<uint8_t>(i);
  p.File[0] = file_byte;
  return p;
}

// Computed independently (Python's hmac and the openssl command): the file
// key is the first 16 bytes of HMAC-SHA256 under kKeyHex of kEventIdDomain,
// "\0log file\0" and the 16 file bytes 00..0f; the id is AES-128-ECB under it
// of line 1234567 and index 2 as little-endian numbers, bits set.
TEST(EventId, PositionIdMatchesIndependentComputation) {
  EXPECT_EQ(DeriveEventId(IdMac(), Position(0, 1234567, 2)).view(), "3f8fd248-e78a-492f-89b0-e87836f3876e");
}

// Near-identical positions: another line, another event of the line, another
// file generation (one byte apart), another agent key. Each differs from the
// original, and each is the same when derived again.
TEST(EventId, PositionIdsAreStableAndDistinct) {
  const HmacSha256 mac = IdMac();
  const HmacSha256 other_key = IdMac("ff" + std::string(kKeyHex).substr(2));
  struct Case {
    const char* name;
    const HmacSha256* mac;
    collector::LogPosition position;
  };
  collector::LogPosition other_file = Position(0, 100, 0);
  other_file.File[15] ^= 1;
  const Case cases[] = {
      {"original", &mac, Position(0, 100, 0)},   {"next line", &mac, Position(0, 101, 0)},
      {"second event", &mac, Position(0, 100, 1)}, {"line 0", &mac, Position(0, 0, 0)},
      {"other file", &mac, other_file},           {"other agent key", &other_key, Position(0, 100, 0)},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const UUIDText id = DeriveEventId(*c.mac, c.position);
    EXPECT_TRUE(IsUUIDv4(id.view())) << c.name << ": " << id;
    EXPECT_TRUE(ids.insert(id.str()).second) << c.name << " shares " << id;
    EXPECT_EQ(DeriveEventId(*c.mac, c.position), id) << c.name;
  }
}

// The file keys are kept per thread for the files used last: ids stay the
// same when events of more files interleave than are kept, and on another
// thread.
TEST(EventId, PositionIdsDoNotDependOnWhatCameBefore) {
  const HmacSha256 mac = IdMac();
  std::vector<std::string> alone;
  for (uint8_t f = 0; f < 40; ++f) alone.push_back(DeriveEventId(mac, Position(f, 7, 0)).str());
  for (int round = 0; round < 3; ++round) {
    for (uint8_t f = 0; f < 40; ++f) {
      EXPECT_EQ(DeriveEventId(mac, Position(f, 7, 0)).str(), alone[f]) << "file " << int(f);
    }
  }
  std::vector<std::string> elsewhere;
  std::thread([&] {
    for (uint8_t f = 0; f < 40; ++f) elsewhere.push_back(DeriveEventId(mac, Position(f, 7, 0)).str());
  }).join();
  EXPECT_EQ(elsewhere, alone);
  EXPECT_EQ(std::set<std::string>(alone.begin(), alone.end()).size(), alone.size());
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

  collector::RawEvent positioned;
  positioned.SourcePosition = Position(0, 1234567, 2);
  EXPECT_EQ(EventIdFor(mac, positioned).view(), "3f8fd248-e78a-492f-89b0-e87836f3876e");
  positioned.SourceKey = "7:postfix3:abc";
  EXPECT_EQ(EventIdFor(mac, positioned).view(), "f09dced2-02b5-4373-86bd-605020889f55")
      << "a source key names the record when both are set";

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
