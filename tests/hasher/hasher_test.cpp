/*
 * Checks the hashing chain from the bottom up: the HMAC against published vectors, the canonical
 * forms and hashes against constants and a fixture table computed elsewhere, and then the payload
 * that Transform builds from a RawEvent. Two faster routes are held to their slower counterparts:
 * AppendPayloadJSON must write the same bytes as encoding Transform's result, and the ASCII
 * shortcut must agree with the general canonicalizer. Most tests share one fixed key through
 * MustNew, so the expected hashes hold only for that key. The last test uses one Hasher from
 * several threads at once.
 */
#include "hasher/hasher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "hasher/canonical.h"
#include "hasher/hmac.h"

namespace talvo::hasher {
namespace {

// The key of the independently computed table (tests/hasher/gen_hash_table.py).
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";
// HMAC-SHA256 under kKeyHex of "", of "user@example.com" and of "example.com".
constexpr char kHashOfEmpty[] = "8fde45e44449d42be8c92fef2f5719146d7f753b4c4f3e9c38d3b7908a38cc00";
constexpr char kHashOfUser[] = "d7adde97cc850a2427ae1b82c3a27dc23721b36624d136b05b5470d47918cf25";
constexpr char kHashOfExampleCom[] = "72542cb454f5282e670e70264b8178dd8768393a16b0ca90f34380aaff3a9853";

// The key must be valid hex. The check is an EXPECT because gtest's ASSERT macros return without a
// value, which does not compile in a function that returns a Hasher.
Hasher MustNew(std::string_view key = kKeyHex) {
  auto h = Hasher::New(key);
  EXPECT_TRUE(h.has_value()) << h.error().Message();
  return *h;
}

// A prefix absorbed once gives the MAC of prefix + data, under a new Id.
TEST(HmacSha256, WithPrefixMacsThePrefixedInput) {
  HmacSha256 mac("Jefe");
  // The prefix lengths sit around SHA-256's 64-byte block: nothing, 11 bytes of a block, exactly
  // one block, and one block plus 6 bytes.
  for (std::string prefix : {std::string(), std::string("what do ya "), std::string(64, 'p'), std::string(70, 'q')}) {
    HmacSha256 prefixed = mac.WithPrefix(prefix);
    // The Id must change even for the empty prefix, where both objects give the same MACs.
    EXPECT_NE(prefixed.Id(), mac.Id());
    for (std::string data : {std::string(), std::string("want for nothing?"), std::string(100, 'd')}) {
      EXPECT_EQ(prefixed.Sum(data), mac.Sum(prefix + data)) << prefix.size() << " " << data.size();
    }
  }
}

// These are test cases 2 and 6 of the RFC. The string hex is used twice without being cleared, so
// the second check also requires SumHex to replace the old text and not append to it.
TEST(HmacSha256, MatchesRfc4231Vectors) {
  HmacSha256 short_key("Jefe");
  std::string hex;
  short_key.SumHex("what do ya want for nothing?", hex);
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first.
  HmacSha256 long_key(std::string(131, '\xaa'));
  long_key.SumHex("Test Using Larger Than Block-Size Key - Hash Key First", hex);
  EXPECT_EQ(hex, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HasherNew, RejectsBadKeys) {
  struct Case {
    std::string key;
    std::string error;
  };
  // The empty key has its own message because it would otherwise decode without error to zero
  // bytes. For "00g0" the message must name the offending digit, not the first one.
  const Case cases[] = {
      {"", "hmac key is empty"},
      {"abc", "invalid hmac key: encoding/hex: odd length hex string"},
      {"zz", "invalid hmac key: encoding/hex: invalid byte: U+007A 'z'"},
      {"00g0", "invalid hmac key: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto h = Hasher::New(c.key);
    ASSERT_FALSE(h.has_value()) << c.key;
    EXPECT_EQ(h.error().Message(), c.error) << c.key;
  }
}

// Both spellings of the first key decode to the same five bytes, while the third key differs only
// in its last byte, 0x24 instead of 0x23.
TEST(HasherNew, KeyDigitsAreCaseInsensitiveAndKeysSeparateHashes) {
  Hasher lower = MustNew("abcdef0123");
  Hasher upper = MustNew("ABCDEF0123");
  Hasher other = MustNew("abcdef0124");
  EXPECT_EQ(lower.HashEmail("a@b.c"), upper.HashEmail("a@b.c"));
  EXPECT_NE(lower.HashEmail("a@b.c"), other.HashEmail("a@b.c"));
  EXPECT_EQ(MustNew().HashEmail("user@example.com"), kHashOfUser);
  EXPECT_EQ(MustNew().HashDomain("example.com"), kHashOfExampleCom);
}

// Emptiness is judged on the raw input, before trimming. "   " is not empty, so it is
// canonicalized to "" and the MAC of the empty string comes out; a caller can thus tell a missing
// value from a blank one.
TEST(Hasher, EmptyInputGivesEmptyHashButWhiteSpaceIsHashed) {
  Hasher h = MustNew();
  EXPECT_EQ(h.HashEmail(""), "");
  EXPECT_EQ(h.HashDomain(""), "");
  EXPECT_EQ(h.HashEmail("   "), kHashOfEmpty);
  EXPECT_EQ(h.HashDomain("\t"), kHashOfEmpty);
}

// Expected canonical forms and hashes computed with Python's hmac,
// unicodedata and punycode codec.
TEST(Hasher, MatchesIndependentlyComputedTable) {
  Hasher h = MustNew();
  std::ifstream in(std::string(TALVO_FIXTURES_DIR) + "/hasher/hash_table.jsonl");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    auto row = nlohmann::json::parse(line);
    // Inputs are stored as hex so that a row can hold any bytes, including ones that are not valid
    // UTF-8 and could not stand in a JSON string.
    std::string input = *HexDecode(row["input_hex"].get<std::string>());
    std::string canonical = *HexDecode(row["canonical_hex"].get<std::string>());
    std::string note = row["kind"].get<std::string>() + ": " + row["note"].get<std::string>();
    std::string got_canonical;
    std::string got_hash;
    if (row["kind"] == "email") {
      // The canonical form is checked apart from the hash, so a failure shows whether
      // canonicalization or the MAC went wrong. A row of any kind other than "email" is treated as
      // a domain.
      canonicalize(input, got_canonical);
      got_hash = h.HashEmail(input);
    } else {
      canonicalizeDomain(input, got_canonical);
      got_hash = h.HashDomain(input);
    }
    EXPECT_EQ(got_canonical, canonical) << note;
    EXPECT_EQ(got_hash, row["hash"].get<std::string>()) << note;
    ++rows;
  }
  // Without this, an empty fixture would pass with nothing compared.
  EXPECT_GT(rows, 0);
}

TEST(Hasher, EquivalentSpellingsHashAlike) {
  Hasher h = MustNew();
  const std::vector<std::string> addresses = {"User@Example.COM", "  user@example.com\t", "user@example.com"};
  for (const auto& a : addresses) EXPECT_EQ(h.HashEmail(a), kHashOfUser) << a;

  // The literal is split because a \x escape takes every hex digit that follows: unsplit, the "c"
  // of "cher" would become part of the escape.
  const std::string domain = h.HashDomain("b\xc3\xbc" "cher.de");
  // The spellings are a precomposed capital, a plain u followed by the combining diaeresis U+0308,
  // and the punycode form in both cases. All must meet in one canonical domain.
  for (std::string d : {"B\xc3\x9c" "CHER.DE", "bu\xcc\x88" "cher.de", "xn--bcher-kva.de", "XN--BCHER-KVA.de"}) {
    EXPECT_EQ(h.HashDomain(d), domain) << d;
  }
  // A trailing dot is kept, so the fully qualified spelling hashes differently.
  EXPECT_NE(h.HashDomain("example.com."), h.HashDomain("example.com"));
  // Addresses are not converted to ASCII; their domains are.
  EXPECT_NE(h.HashEmail("u@b\xc3\xbc" "cher.de"), h.HashEmail("u@xn--bcher-kva.de"));
}

TEST(Hasher, ExtractDomain) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a@b.c", "b.c"}, {"a@b@c.d", "c.d"}, {"a@", ""}, {"abc", ""}, {"@x", "x"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Hasher::extractDomain(in), want) << in;
}

// Sets each field that the payload test below expects. The sender's domain and the recipient
// domain differ in case only and so share one hash; the metadata is given out of key order to show
// the sorting; the fixed EventID keeps a random id out of the comparison.
collector::RawEvent FullEvent() {
  collector::RawEvent e;
  e.Timestamp = *ParseRFC3339("2024-03-01T10:20:30.5+02:00");
  e.SenderEmail = "User@Example.COM";
  e.RecipientDomain = "example.com";
  e.EnvelopeFrom = "bounce@other.org";
  e.HeloName = "mail.example.com";
  e.SendingIP = "192.0.2.1";
  e.MessageSize = 1234;
  e.SMTPResponse = "250 2.0.0 Ok: queued as <ABC>";
  e.QueueTimeMs = 1500;
  e.TLSStatus = "TLSv1.3";
  e.DKIMStatus = "pass";
  e.AuthMethod = "PLAIN";
  e.EventID = *UUIDText::Parse("0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21");
  e.Metadata = {{"queue_id", "ABC"}, {"collector", "postfix"}};
  return e;
}

TEST(Transform, FullEventEncodesEveryFieldInOrder) {
  Hasher h = MustNew();
  EventPayload p = h.Transform(FullEvent());
  const std::string want =
      std::string(R"({"timestamp":"2024-03-01T10:20:30.5+02:00",)") +
      R"("sender_hash":")" + kHashOfUser + R"(",)" +
      R"("sender_domain_hash":")" + kHashOfExampleCom + R"(",)" +
      R"("recipient_domain_hash":")" + kHashOfExampleCom + R"(",)" +
      R"("auth_method":"PLAIN","sending_ip":"192.0.2.1","message_size":1234,)" +
      R"("smtp_response":"250 2.0.0 Ok: queued as \u003cABC\u003e","queue_time_ms":1500,)" +
      R"("tls_status":"TLSv1.3","dkim_status":"pass",)" +
      R"("envelope_from_hash":")" + h.HashEmail("bounce@other.org") + R"(",)" +
      R"("helo_hash":")" + h.HashDomain("mail.example.com") + R"(",)" +
      R"("metadata":{"collector":"postfix","queue_id":"ABC"},)" +
      R"("event_id":"0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21"})";
  EXPECT_EQ(EncodeEventPayload(p), want);
}

// A size of -5 and a queue time of 0 are left out, as unset values are. This is decided in
// Transform: the payload codec itself writes a message_size of 0 when the field is present.
TEST(Transform, EmptyFieldsAreOmitted) {
  Hasher h = MustNew();
  collector::RawEvent e;
  e.Timestamp = *ParseRFC3339("2024-03-01T10:20:30Z");
  e.MessageSize = -5;
  e.QueueTimeMs = 0;
  e.EventID = *UUIDText::Parse("0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21");
  EXPECT_EQ(EncodeEventPayload(h.Transform(e)),
            R"({"timestamp":"2024-03-01T10:20:30Z","event_id":"0b9c2f4e-7d1a-4c3b-9a8e-2f6d5c4b3a21"})");
}

// The sender's domain is used if it has one, otherwise the envelope's. The fallback affects only
// the domain hash: "localuser" still gets its own sender_hash, next to the domain hash of
// two.example.
TEST(Transform, SenderDomainSources) {
  Hasher h = MustNew();
  struct Case {
    const char* name;
    std::string sender, envelope;
    bool want_sender_hash;
    std::string want_domain;  // "" = absent
  };
  const Case cases[] = {
      {"sender domain wins", "a@one.example", "b@two.example", true, "one.example"},
      {"sender without domain", "localuser", "b@two.example", true, "two.example"},
      {"sender ends in at", "a@", "b@two.example", true, "two.example"},
      {"envelope only", "", "b@two.example", false, "two.example"},
      {"white-space sender", "   ", "", true, ""},
      {"no domain anywhere", "a", "b", true, ""},
  };
  for (const auto& c : cases) {
    collector::RawEvent e;
    e.SenderEmail = c.sender;
    e.EnvelopeFrom = c.envelope;
    EventPayload p = h.Transform(e);
    EXPECT_EQ(p.sender_hash.has_value(), c.want_sender_hash) << c.name;
    if (c.want_domain.empty()) {
      EXPECT_FALSE(p.sender_domain_hash.has_value()) << c.name;
    } else {
      ASSERT_TRUE(p.sender_domain_hash.has_value()) << c.name;
      EXPECT_EQ(*p.sender_domain_hash, h.HashDomain(c.want_domain)) << c.name;
    }
    // The envelope hash depends only on the envelope being non-empty, whichever address supplied
    // the domain.
    EXPECT_EQ(p.envelope_from_hash.has_value(), !c.envelope.empty()) << c.name;
  }
  collector::RawEvent spaces;
  spaces.SenderEmail = "   ";
  EXPECT_EQ(*h.Transform(spaces).sender_hash, kHashOfEmpty);
}

// The field is taken to be a domain already, so an "@" in it is not split off.
TEST(Transform, RecipientDomainIsHashedWhole) {
  Hasher h = MustNew();
  collector::RawEvent e;
  e.RecipientDomain = "x@example.com";
  EXPECT_EQ(*h.Transform(e).recipient_domain_hash, h.HashDomain("x@example.com"));
}

// The batching path writes the payload without building it; it must give the
// same bytes as encoding Transform's payload, for every mix of fields,
// shared domains, metadata and times.
TEST(Transform, DirectEncodingMatchesThePayload) {
  Hasher h = MustNew();
  // Applies one change to a fresh FullEvent, so no case sees the edits of another.
  auto with = [](auto change) {
    collector::RawEvent e = FullEvent();
    change(e);
    return e;
  };
  // Several cases repeat a domain or address across fields, spelled alike or only equivalently,
  // because a hash reused between fields must still be the one that field would get by itself.
  std::vector<collector::RawEvent> events = {
      FullEvent(),
      collector::RawEvent{},
      with([](collector::RawEvent& e) { e = collector::RawEvent{}; e.SenderEmail = "   "; }),
      with([](collector::RawEvent& e) { e.SenderEmail = ""; }),
      with([](collector::RawEvent& e) { e.SenderEmail = "localuser"; }),
      with([](collector::RawEvent& e) { e.EnvelopeFrom = e.SenderEmail; }),
      with([](collector::RawEvent& e) { e.HeloName = "EXAMPLE.com"; e.RecipientDomain = "example.com"; }),
      with([](collector::RawEvent& e) { e.HeloName = "other.org"; e.EnvelopeFrom = "x@other.org"; }),
      with([](collector::RawEvent& e) {
        e.SenderEmail = " J\u00d6RG@B\u00dcCHER.example ";
        e.RecipientDomain = "xn--bcher-kva.example";
      }),
      with([](collector::RawEvent& e) {
        e.MessageSize = -1;
        e.QueueTimeMs = 0;
        e.Metadata.clear();
        e.EventID = {};
        e.Timestamp = *ParseRFC3339("1999-12-31T23:59:59.000000001-09:30");
      }),
      with([](collector::RawEvent& e) {
        // Covers JSON escaping: quotes, markup characters, a control byte, and 0xff, which is not
        // valid UTF-8.
        e.SMTPResponse = "550 \"quoted\" <tag> & \x01 \xff";
        e.Metadata = {{"z", collector::MetadataValue(nlohmann::json::array({1, 2.5, "x"}))},
                      {"a", collector::MetadataValue(nlohmann::json{{"nested", true}})},
                      {"n", collector::MetadataValue(nlohmann::json())}};
      }),
  };
  for (size_t i = 0; i < events.size(); ++i) {
    // An event without an id gets a random one: give it a source key so
    // that both encodings choose the same (derived) id.
    if (events[i].EventID.empty()) events[i].SourceKey = collector::MakeSourceKey({"test", std::to_string(i)});
    std::string direct = "[";  // written after other text, as in a batch
    h.AppendPayloadJSON(events[i], direct);
    EXPECT_EQ(direct, "[" + EncodeEventPayload(h.Transform(events[i]))) << "event " << i;
  }
}

// canonicalize and canonicalizeDomain take a shortcut for pure ASCII text;
// it must agree with the Unicode path on every input.
TEST(Canonical, AsciiShortcutMatchesGeneralPath) {
  // The "xn--" entries mix well-formed and malformed labels, since a pure ASCII domain can still
  // need punycode handling. The string with a NUL is given its length, 8, because construction
  // from a plain C string would stop after "nul".
  std::vector<std::string> inputs = {
      "", " ", "\t\n\v\f\r ", "user@example.com", "  User@Example.COM\t", "\v\f a b \r\n",
      "A B", "@", "a..b.", ".", "XN--MNCHEN-3YA.de", "xn--mnchen-3ya.DE.", "xn--zz.com", "xn--.x",
      "xn--a", "Xn--ls8h.la", "xn--abc-.x", "xn--ab--c", "mail.Shop.Example.COM",
      std::string("nul\0byte", 8), "\x1c\x1f x \x1e",  // separators: not ASCII white space
      // Non-ASCII inputs, which take the general path in both.
      "B\xc3\xbc" "cher.de", "BU\xcc\x88" "CHER.DE", "\xc4\xb0.com", "\xc2\xa0x\xc2\xa0", "\xc2\x85" "a",
      "\xe3\x80\x80" "b", "\xff.com", "\xc3", "a\xe2\x80\xa8" "b", "\xe2\x84\xaa" "elvin.com",
      "xn--mnchen-3ya.m\xc3\xbc" "nchen.de", "\xed\xa0\x80.x",
  };
  // Each ASCII byte is tried alone, where white space is trimmed away, and between other
  // characters, where it is not at an edge.
  for (int c = 0; c < 128; ++c) {
    inputs.push_back(std::string(1, static_cast<char>(c)));
    inputs.push_back("x" + std::string(1, static_cast<char>(c)) + "Y.Z");
  }
  for (const auto& in : inputs) {
    std::string fast, general;
    canonicalize(in, fast);
    canonicalizeGeneral(in, general);
    // The input is printed as hex because many of the inputs hold control bytes or broken UTF-8.
    EXPECT_EQ(fast, general) << HexEncode(in);
    canonicalizeDomain(in, fast);
    canonicalizeDomainGeneral(in, general);
    EXPECT_EQ(fast, general) << HexEncode(in);
  }
}

// The expected hash is computed before the threads start, and they hash another spelling of the
// same domain, so each call has to canonicalize as well. The threads only count mismatches; the
// total is checked after all have been joined, which also keeps the locals they capture by
// reference alive long enough.
TEST(Hasher, ConcurrentCallersAgree) {
  Hasher h = MustNew();
  const std::string want = h.HashDomain("b\xc3\xbc" "cher.de");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (h.HashDomain("B\xc3\x9c" "CHER.DE") != want) ++mismatches;
        // An absent sender_hash also compares unequal and is counted.
        if (h.Transform(FullEvent()).sender_hash != kHashOfUser) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace talvo::hasher
