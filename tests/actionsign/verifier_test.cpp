/*
 * Tests signed actions from key to verdict: building a verifier from a hex key and an MSP
 * identifier, signing, verifying, and reading an action from JSON. Many tests start from the valid
 * result of SignedAction, alter it and ask Verify for a particular error. Verify looks at the MSP
 * identifier first, then at the presence of signature and expiry, then at the expiry time and last
 * at the signature's value, so a test aiming at a late check must keep the earlier fields valid.
 * VerifyAt takes the current time as an argument, which makes the exact expiry boundary testable.
 */
#include "actionsign/verifier.h"

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actionsign/action_json.h"

namespace talvo::actionsign {
namespace {

using nlohmann::json;

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Verifier MakeVerifier(std::string_view msp = "m-2") {
  auto v = NewVerifierWithKey(kKeyHex, msp);
  EXPECT_TRUE(v.has_value());
  return *v;
}

// The MSP identifier is fixed, so the verifier passed in has to be one for m-2 if the action is to
// be accepted. The signature is taken last, over whatever expiry was given: signing does not judge
// the date, which lets ExpiryFormats sign malformed ones.
Action SignedAction(const Verifier& v, std::string expires = "2099-01-01T00:00:00Z") {
  Action a;
  a.ID = "act-1";
  a.Type = "rate_limit_sender";
  a.TenantID = "t-9";
  a.MSPID = "m-2";
  a.ExpiresAt = std::move(expires);
  a.Parameters = json::parse(R"({"account":"bob","Limit":50})");
  a.Signature = v.sign(a);
  return a;
}

TEST(NewVerifierWithKeyTest, KeyErrors) {
  // Decoding comes before the length check. 63 digits fail as odd, while 62 decode cleanly to 31
  // bytes and fail on the length.
  struct Case {
    std::string key;
    const char* want;
  } cases[] = {
      {std::string(kKeyHex).substr(0, 63), "invalid signing key: encoding/hex: odd length hex string"},
      {std::string(kKeyHex).substr(0, 62), "signing key must be 32 bytes, got 31"},
      {"", "signing key must be 32 bytes, got 0"},
      {std::string(kKeyHex) + "00", "signing key must be 32 bytes, got 33"},
      {"zz" + std::string(kKeyHex).substr(2), "invalid signing key: encoding/hex: invalid byte: U+007A 'z'"},
      {std::string(kKeyHex).substr(0, 62) + "0g",
       "invalid signing key: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto v = NewVerifierWithKey(c.key, "m");
    ASSERT_FALSE(v.has_value()) << c.key;
    EXPECT_EQ(v.error().Message(), c.want);
  }
  auto wrapped = NewVerifierWithKey("abc", "m");
  ASSERT_FALSE(wrapped.has_value());
  // The decoder's own error stays reachable as the cause, without the prefix that the outer
  // message adds.
  ASSERT_NE(wrapped.error().Cause(), nullptr);
  EXPECT_EQ(wrapped.error().Cause()->Message(), "encoding/hex: odd length hex string");
}

TEST(NewVerifierWithKeyTest, UpperAndLowerCaseKeysAreTheSameKey) {
  auto lower = NewVerifierWithKey(kKeyHex, "m-2");
  std::string upper_hex(kKeyHex);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper = NewVerifierWithKey(upper_hex, "m-2");
  ASSERT_TRUE(lower && upper);
  Action a = SignedAction(*lower);
  EXPECT_TRUE(upper->Verify(a).has_value());
}

TEST(SignTest, LowerCaseHexHmacSha256OfThePayload) {
  // HMAC-SHA256 with key 00..1f over the reference payload, computed with
  // `openssl dgst -sha256 -mac HMAC -macopt hexkey:...`.
  Verifier v = MakeVerifier();
  Action a = SignedAction(v);
  // Comparing with a value computed elsewhere catches a mistake that signing and verifying share,
  // which a round trip would let through.
  EXPECT_EQ(a.Signature, "ab6e7c2218d477941ea25229c034ca59e3745527f26344f3940af88bdfcf8bd8");
}

TEST(VerifyTest, AcceptsAnAuthenticCurrentAction) {
  Verifier v = MakeVerifier();
  Action a = SignedAction(v);
  EXPECT_TRUE(v.Verify(a).has_value());
  EXPECT_TRUE(v.Verify(a).has_value());  // no memory of actions seen
}

TEST(VerifyTest, EveryFieldButTheSignatureIsSigned) {
  Verifier v = MakeVerifier();
  const Action good = SignedAction(v);
  std::vector<std::pair<const char*, void (*)(Action&)>> changes = {
      {"id", [](Action& a) { a.ID = "act-2"; }},
      {"type", [](Action& a) { a.Type = "hold_queue"; }},
      {"tenant", [](Action& a) { a.TenantID = "t-8"; }},
      {"expiry", [](Action& a) { a.ExpiresAt = "2099-01-01T00:00:00.0Z"; }},
      {"param value", [](Action& a) { a.Parameters["Limit"] = 51; }},
      {"param added", [](Action& a) { a.Parameters["x"] = "y"; }},
      {"params null", [](Action& a) { a.Parameters = nullptr; }},
      {"params empty", [](Action& a) { a.Parameters = json::object(); }},
  };
  // Each change starts from a fresh copy, so one altered field alone must break the signature. The
  // new expiry names the same instant as the old one and still fails, since it is the text that is
  // signed. The MSP identifier is not in the list because a different one is refused earlier, with
  // its own error.
  for (const auto& [name, change] : changes) {
    Action a = good;
    change(a);
    auto r = v.Verify(a);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(kErrInvalidSignature)) << name << ": " << r.error().Message();
  }
}

TEST(VerifyTest, NumbersSignAsDoubles) {
  Verifier v = MakeVerifier();
  Action a = SignedAction(v);
  // The integer 50 and the double 50.0 are both written as 50, so the payload and its HMAC stay
  // the same.
  a.Parameters["Limit"] = 50.0;  // signed as the integer 50
  EXPECT_TRUE(v.Verify(a).has_value());
}

TEST(VerifyTest, OrderOfChecks) {
  Verifier v = MakeVerifier("m-2");
  const Action good = SignedAction(v);
  struct Case {
    const char* name;
    void (*change)(Action&);
    // Points to the sentinel itself, since Is goes by identity and not by text.
    const Error* want;
  } cases[] = {
      {"other msp and unsigned and expired",
       [](Action& a) {
         a.MSPID = "m-3";
         a.Signature.clear();
         a.ExpiresAt = "2000-01-01T00:00:00Z";
       },
       &kErrMSPMismatch},
      {"msp differs in case", [](Action& a) { a.MSPID = "M-2"; }, &kErrMSPMismatch},
      {"msp with a trailing space", [](Action& a) { a.MSPID = "m-2 "; }, &kErrMSPMismatch},
      {"no signature and no expiry",
       [](Action& a) {
         a.Signature.clear();
         a.ExpiresAt.clear();
       },
       &kErrSignatureMissing},
      {"no expiry", [](Action& a) { a.ExpiresAt.clear(); }, &kErrExpiresAtMissing},
      {"expired with a wrong signature",
       [](Action& a) {
         a.ExpiresAt = "2000-01-01T00:00:00Z";
         a.Signature = std::string(64, '0');
       },
       &kErrActionExpired},
      {"upper-case signature",
       [](Action& a) {
         // The same bytes in upper case are refused: a signature is compared as text with the
         // lower-case form that sign produces, unlike the key, which may be in either case.
         for (char& c : a.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       &kErrInvalidSignature},
      {"trailing newline", [](Action& a) { a.Signature += "\n"; }, &kErrInvalidSignature},
      {"truncated", [](Action& a) { a.Signature.pop_back(); }, &kErrInvalidSignature},
  };
  // Where a case has several defects, the expected error belongs to the check that runs first. The
  // expired action with a wrong signature thus reports its expiry.
  for (const auto& c : cases) {
    Action a = good;
    c.change(a);
    auto r = v.Verify(a);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": got " << r.error().Message();
    // The text has to equal the sentinel's exactly, so these errors come back without added
    // context.
    EXPECT_EQ(r.error().Message(), c.want->Message()) << c.name;
  }
}

TEST(VerifyTest, SentinelsAreComparedByIdentityNotText) {
  // If Is compared text, any error that happened to use the same words would be taken for the
  // sentinel.
  Error look_alike("action has expired");
  EXPECT_FALSE(look_alike.Is(kErrActionExpired));
}

// Identifiers are compared as they are, and two empty ones are equal. There is no separate error
// for a missing MSP identifier, as there is for a missing signature or expiry.
TEST(VerifyTest, EmptyMSPIdentifiersMatch) {
  Verifier v = MakeVerifier("");
  Action a;
  a.ID = "x";
  a.ExpiresAt = "2099-01-01T00:00:00Z";
  a.Signature = v.sign(a);
  EXPECT_TRUE(v.Verify(a).has_value());
}

TEST(VerifyTest, ExpiryFormats) {
  Verifier v = MakeVerifier();
  // The parser is lenient in a few places: a comma before the fraction, a one-digit hour and more
  // than nine fractional digits are accepted. 2096 is a leap year, so its 29 February exists.
  const char* good[] = {
      "2099-01-01T10:00:00+02:00", "2099-01-01T08:00:00Z", "2099-01-01T08:00:00.123456789Z",
      "2099-01-01T08:00:00,5Z", "2099-01-01T08:00:00.1234567891234Z", "2099-01-01T8:00:00Z",
      "2099-02-28T23:59:59-12:30", "2096-02-29T00:00:00Z",
  };
  for (const char* text : good) {
    EXPECT_TRUE(v.Verify(SignedAction(v, text)).has_value()) << text;
  }
  // Ranges and punctuation are strict: 2099 has no 29 February, hour 24 and second 60 are out of
  // range, an offset needs its colon, and T and Z must be upper case.
  const char* bad[] = {
      "2099-01-01 08:00:00Z", "2099-01-01T08:00:00", "2099-01-01T08:00Z", "99-01-01T08:00:00Z",
      "2099-1-01T08:00:00Z", "2099-13-01T08:00:00Z", "2099-02-29T08:00:00Z",
      "2099-01-01T24:00:00Z", "2099-01-01T08:60:00Z", "2099-01-01T08:00:60Z",
      "2099-01-01T08:00:00.Z", "2099-01-01T08:00:00+0200", "2099-01-01T08:00:00z",
      "2099-01-01t08:00:00Z", "2099-01-01T08:00:00Z ", "tomorrow",
  };
  for (const char* text : bad) {
    auto r = v.Verify(SignedAction(v, text));
    ASSERT_FALSE(r.has_value()) << text;
    // The signature matches the malformed text, so the format alone is at fault. Such errors are
    // built for the occasion, with the parser's error as their cause, and are recognised here by
    // their prefix.
    EXPECT_TRUE(r.error().Message().starts_with("invalid expires_at format: parsing time ")) << r.error().Message();
    ASSERT_NE(r.error().Cause(), nullptr);
  }
  auto r = v.Verify(SignedAction(v, "2030-01-01 10:00:00Z"));
  // The message quotes the input from the point where parsing stopped. The date was read, then a
  // space stood where the layout wants a T.
  EXPECT_EQ(r.error().Message(),
            "invalid expires_at format: parsing time \"2030-01-01 10:00:00Z\" as "
            "\"2006-01-02T15:04:05Z07:00\": cannot parse \" 10:00:00Z\" as \"T\"");
}

TEST(VerifyTest, ZonesNameTheSameInstant) {
  auto a = parseRFC3339("2030-01-01T10:00:00+02:00");
  auto b = parseRFC3339("2030-01-01T08:00:00Z");
  auto c = parseRFC3339("2030-01-01T07:30:00.000000001-00:30");
  // 10:00 at +02:00 is 08:00 UTC, and 07:30 at -00:30 is half an hour later in UTC, again 08:00.
  // The fraction is kept apart from the seconds, so the third instant differs from the others by
  // one nanosecond only.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->seconds, 1893484800);
  EXPECT_EQ(c->seconds, b->seconds);
  EXPECT_EQ(c->nanos, 1);
}

TEST(VerifyTest, ExpiryBoundary) {
  Verifier v = MakeVerifier();
  Action a = SignedAction(v, "2030-01-01T08:00:00.5Z");
  // 2030-01-01T08:00:00Z in Unix seconds, the value ZonesNameTheSameInstant checks. The action's
  // half second is 500,000,000 nanoseconds, so the first instant that counts as expired has
  // 500,000,001.
  const int64_t at = 1893484800;
  EXPECT_TRUE(v.VerifyAt(a, Instant{at, 500'000'000}).has_value());  // equal: still valid
  EXPECT_TRUE(v.VerifyAt(a, Instant{at, 499'999'999}).has_value());
  auto r = v.VerifyAt(a, Instant{at, 500'000'001});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrActionExpired));
}

TEST(VerifyTest, ConcurrentCallsOnOneVerifier) {
  const Verifier v = MakeVerifier();
  const Action good = SignedAction(v);
  Action bad = good;
  // Keeps the signature made for the other id, so Verify has to refuse it.
  bad.ID = "other";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Accepted and refused actions alternate on one shared verifier, so a result leaking
        // between calls would show up as a failure either way. The threads only count; the check
        // is made after they have been joined.
        if (!v.Verify(good).has_value()) ++failures;
        if (v.Verify(bad).has_value()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ActionFromJSONTest, ReadsTheWireForm) {
  // The unknown field is ignored and "e" is taken as the expiry: parsing reads fields and leaves
  // it to Verify to judge the date.
  auto a = ParseAction(R"({"id":"a","type":"t","tenant_id":"tn","msp_id":"m","parameters":{"x":1},
                         "expires_at":"e","signature":"s","extra":true})");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->ID, "a");
  EXPECT_EQ(a->Type, "t");
  EXPECT_EQ(a->TenantID, "tn");
  EXPECT_EQ(a->MSPID, "m");
  EXPECT_EQ(a->ExpiresAt, "e");
  EXPECT_EQ(a->Signature, "s");
  EXPECT_EQ(a->Parameters, json::parse(R"({"x":1})"));

  // The other fields may be absent, and null parameters stay null, which matters because null and
  // an empty object sign differently.
  auto no_params = ParseAction(R"({"id":"a","parameters":null})");
  ASSERT_TRUE(no_params.has_value());
  EXPECT_TRUE(no_params->Parameters.is_null());

  // Refused in turn: a top-level array, a number as the id, parameters that are an array instead
  // of an object, and text that breaks off.
  for (const char* bad : {R"([])", R"({"id":1})", R"({"parameters":[1]})", R"({"id":)"}) {
    EXPECT_FALSE(ParseAction(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvo::actionsign
