// Hashes taken from the per-thread cache of recent inputs must be the hashes
// the inputs have: across evictions, keys and spellings.
#include <gtest/gtest.h>

#include <string>

#include "hasher/hasher.h"

namespace talvo::hasher {
namespace {

Hasher MustNew(std::string_view key) {
  auto h = Hasher::New(key);
  EXPECT_TRUE(h.has_value());
  return std::move(*h);
}

collector::RawEvent EventOf(const std::string& sender, const std::string& helo) {
  collector::RawEvent ev;
  ev.SenderEmail = sender;
  ev.EnvelopeFrom = sender;
  ev.RecipientDomain = "example.net";
  ev.HeloName = helo;
  return ev;
}

// Far more distinct inputs than the cache has slots, each seen twice: every
// hash must equal the one computed without the cache.
TEST(RecentHashes, HashesStayRightThroughEvictions) {
  Hasher h = MustNew("00112233445566778899aabbccddeeff");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      std::string sender = "user" + std::to_string(i) + "@Shop" + std::to_string(i % 300) + ".example";
      std::string helo = "mx" + std::to_string(i % 700) + ".example";
      EventPayload p = h.Transform(EventOf(sender, helo));
      ASSERT_EQ(p.sender_hash, h.HashEmail(sender)) << sender;
      ASSERT_EQ(p.sender_domain_hash, h.HashDomain(Hasher::extractDomain(sender))) << sender;
      ASSERT_EQ(p.helo_hash, h.HashDomain(helo)) << helo;
      ASSERT_EQ(p.recipient_domain_hash, h.HashDomain("example.net"));
    }
  }
}

// Two keys used in turn on one thread never see each other's hashes, even
// for a key made after another one was dropped.
TEST(RecentHashes, EachKeyGetsItsOwnHashes) {
  Hasher a = MustNew("aa");
  std::string from_a = a.Transform(EventOf("same@example.org", "h.example")).sender_hash.value_or("");
  for (int i = 0; i < 3; ++i) {
    Hasher b = MustNew(i == 0 ? "bb" : "cc");
    std::string from_b = b.Transform(EventOf("same@example.org", "h.example")).sender_hash.value_or("");
    EXPECT_NE(from_a, from_b);
    EXPECT_EQ(from_b, b.HashEmail("same@example.org"));
    EXPECT_EQ(a.Transform(EventOf("same@example.org", "h.example")).sender_hash, from_a);
  }
}

// Spellings of one address are cached apart and still hash alike; a domain
// and an address with the same text are cached apart (their canonical forms
// differ for Unicode domains).
TEST(RecentHashes, SpellingsAndKindsAreKeptApart) {
  Hasher h = MustNew("0f0f");
  auto sender = [&](const std::string& s) { return h.Transform(EventOf(s, "x")).sender_hash.value_or(""); };
  EXPECT_EQ(sender("User@Example.ORG"), sender("user@example.org"));
  EXPECT_EQ(sender("User@Example.ORG"), h.HashEmail("user@example.org"));
  EventPayload p = h.Transform(EventOf("bücher.example", "bücher.example"));
  EXPECT_EQ(p.sender_hash, h.HashEmail("bücher.example"));
  EXPECT_EQ(p.helo_hash, h.HashDomain("bücher.example"));
  EXPECT_NE(p.sender_hash, p.helo_hash);
}

}  // namespace
}  // namespace talvo::hasher
