// Hashes taken from the per-thread cache of recent inputs must be the hashes
// the inputs have: across evictions, keys and spellings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hasher/hasher.h"
#include "hasher/recent_hashes.h"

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

// Inputs that share a set: a domain found on every event stays cached while
// other inputs of its set come and go, and of two inputs stored in turn
// without lookups in between, the older one is the one that goes.
TEST(RecentHashes, AnInputFoundAgainOutlivesTheOthersOfItsSet) {
  using Kind = RecentHashes::Kind;
  const size_t set = RecentHashes::SetOf(Kind::kDomain, "hot.example");
  std::vector<std::string> same_set;
  for (int i = 0; same_set.size() < 4; ++i) {
    std::string d = "d" + std::to_string(i) + ".example";
    if (RecentHashes::SetOf(Kind::kDomain, d) == set) same_set.push_back(d);
  }
  auto quoted = [](char c) { return "\"" + std::string(64, c) + "\""; };
  auto cache = std::make_unique<RecentHashes>();
  cache->Store(1, Kind::kDomain, "hot.example", quoted('a').c_str());
  for (const std::string& d : same_set) {
    cache->Store(1, Kind::kDomain, d, quoted('b').c_str());
    const char* hot = cache->Find(1, Kind::kDomain, "hot.example");
    ASSERT_NE(hot, nullptr) << d;
    EXPECT_EQ(std::string(hot, RecentHashes::kQuoted), quoted('a'));
  }
  // Two stores without a lookup: the second evicts the first one's partner.
  cache->Store(1, Kind::kDomain, same_set[0], quoted('c').c_str());
  cache->Store(1, Kind::kDomain, same_set[1], quoted('d').c_str());
  EXPECT_EQ(cache->Find(1, Kind::kDomain, "hot.example"), nullptr);
  ASSERT_NE(cache->Find(1, Kind::kDomain, same_set[0]), nullptr);
  EXPECT_EQ(std::string(cache->Find(1, Kind::kDomain, same_set[1]), RecentHashes::kQuoted), quoted('d'));
}

}  // namespace
}  // namespace talvo::hasher
