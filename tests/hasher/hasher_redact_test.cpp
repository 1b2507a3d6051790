// The Hasher with the redact_addresses setting: what leaves in the payload
// with it off and on, on both encoding paths and for buffered payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hasher/hasher.h"

namespace talvo::hasher {
namespace {

constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";
// HMAC-SHA256 under kKeyHex of "user@example.com" (see hasher_test.cpp).
constexpr char kHashOfUser[] = "d7adde97cc850a2427ae1b82c3a27dc23721b36624d136b05b5470d47918cf25";

Hasher MustNew(bool redact) {
  auto h = Hasher::New(kKeyHex);
  EXPECT_TRUE(h.has_value());
  h->SetRedactAddresses(redact);
  return std::move(*h);
}

constexpr char kEventId[] = "0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21";

collector::RawEvent EventWithAddresses() {
  collector::RawEvent e;
  e.Timestamp = *ParseRFC3339("2024-03-01T10:20:30Z");
  e.SMTPResponse = "550 5.1.1 <User@Example.com>: Recipient address rejected";
  e.Metadata = {{"collector", "plesk"},
                {"account", "user@example.com"},
                {"headers", collector::MetadataValue(nlohmann::json{{"to", "x <b@c.example>"}})}};
  e.EventID = *UUIDText::Parse(kEventId);
  return e;
}

// The pseudonym of user@example.com: the start of its HashEmail.
const std::string kToken = std::string("<addr:") + std::string(kHashOfUser, 16) + ">";

TEST(HasherRedact, PseudonymIsStableOverCanonicalSpellings) {
  Hasher h = MustNew(true);
  std::string a, b;
  h.AppendPseudonym("user@example.com", a);
  h.AppendPseudonym(" USER@Example.COM", b);
  EXPECT_EQ(a, kToken);
  EXPECT_EQ(b, kToken);
  auto other = Hasher::New("abcdef0123");
  std::string c;
  other->AppendPseudonym("user@example.com", c);
  EXPECT_NE(c, kToken) << "another key gives another pseudonym";
}

TEST(HasherRedact, OffLeavesTextsAsTheyAre) {
  Hasher h = MustNew(false);
  EXPECT_EQ(EncodeEventPayload(h.Transform(EventWithAddresses())),
            R"({"timestamp":"2024-03-01T10:20:30Z",)"
            R"("smtp_response":"550 5.1.1 \u003cUser@Example.com\u003e: Recipient address rejected",)"
            R"("metadata":{"account":"user@example.com","collector":"plesk","headers":{"to":"x \u003cb@c.example\u003e"}},)"
            R"("event_id":"0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21"})");
}

TEST(HasherRedact, OnReplacesEveryAddressOnBothPaths) {
  Hasher h = MustNew(true);
  collector::RawEvent e = EventWithAddresses();
  std::string b_token;
  h.AppendPseudonym("b@c.example", b_token);
  auto quoted = [](const std::string& token) {
    return "\\u003c" + token.substr(1, token.size() - 2) + "\\u003e";
  };
  const std::string want = R"({"timestamp":"2024-03-01T10:20:30Z","smtp_response":"550 5.1.1 )" + quoted(kToken) +
                           R"(: Recipient address rejected","metadata":{"account":")" + quoted(kToken) +
                           R"(","collector":"plesk","headers":{"to":"x )" + quoted(b_token) + R"("}},"event_id":")" +
                           kEventId + R"("})";
  std::string direct;
  h.AppendPayloadJSON(e, direct);
  EXPECT_EQ(direct, want);
  EXPECT_EQ(EncodeEventPayload(h.Transform(e)), want);
  EXPECT_EQ(direct.find('@'), std::string::npos);
  // The event itself is not changed by the direct path.
  EXPECT_EQ(e.Metadata.FindText("account"), "user@example.com");
}

TEST(HasherRedact, SwitchTakesEffectForLaterEvents) {
  Hasher h = MustNew(false);
  std::string before, after;
  h.AppendPayloadJSON(EventWithAddresses(), before);
  h.SetRedactAddresses(true);
  h.AppendPayloadJSON(EventWithAddresses(), after);
  EXPECT_NE(before.find("user@example.com"), std::string::npos);
  EXPECT_EQ(after.find('@'), std::string::npos);
}

// A reload switches the setting while the batching thread encodes: every
// payload is then wholly in one form or the other.
TEST(HasherRedact, SwitchingWhileEncodingGivesOneFormOrTheOther) {
  Hasher h = MustNew(false);
  std::string clear, redacted;
  h.AppendPayloadJSON(EventWithAddresses(), clear);
  h.SetRedactAddresses(true);
  h.AppendPayloadJSON(EventWithAddresses(), redacted);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> encoders;
  for (int t = 0; t < 3; ++t) {
    encoders.emplace_back([&] {
      const collector::RawEvent e = EventWithAddresses();
      std::string out;
      for (int i = 0; i < 300; ++i) {
        out.clear();
        h.AppendPayloadJSON(e, out);
        if (out != clear && out != redacted) ++wrong;
      }
      stop = true;
    });
  }
  for (bool on = false; !stop; on = !on) h.SetRedactAddresses(on);
  for (auto& t : encoders) t.join();
  EXPECT_EQ(wrong, 0);
}

// Payloads buffered before the setting was turned on are redacted when they
// are read back; with the setting off they go out as stored.
TEST(HasherRedact, BufferedPayloadIsRedactedWhenOn) {
  const std::string stored = EncodeEventPayload(MustNew(false).Transform(EventWithAddresses()));
  auto payload = DecodeEventPayload(stored);
  ASSERT_TRUE(payload.has_value());
  MustNew(false).RedactPayload(*payload);
  EXPECT_EQ(EncodeEventPayload(*payload), stored);
  MustNew(true).RedactPayload(*payload);
  const std::string redacted = EncodeEventPayload(*payload);
  EXPECT_EQ(redacted.find('@'), std::string::npos);
  std::string direct;
  MustNew(true).AppendPayloadJSON(EventWithAddresses(), direct);
  EXPECT_EQ(redacted, direct);
}

}  // namespace
}  // namespace talvo::hasher
