/*
 * Pins down the exact bytes that get signed for an action. The payload tests compare whole actions
 * with literal text: keys sorted, no white space, the signature left out. The encoding tests then
 * take the JSON encoder beneath it through numbers, strings and containers. Signer and verifier
 * have to produce identical bytes or the HMAC will not match, so a changed expectation here means
 * that signatures made under the old form stop verifying.
 */
#include "actionsign/canonical.h"

#include <gtest/gtest.h>

namespace talvo::actionsign {
namespace {

using nlohmann::json;

Action SampleAction() {
  Action a;
  a.ID = "act-1";
  a.Type = "rate_limit_sender";
  a.TenantID = "t-9";
  a.MSPID = "m-2";
  a.ExpiresAt = "2030-01-01T00:00:00Z";
  // Written with account before Limit, the reverse of the payload, where keys go by byte value and
  // upper-case letters precede lower-case ones.
  a.Parameters = json::parse(R"({"account":"bob","Limit":50})");
  return a;
}

TEST(CanonicalPayloadTest, ReferenceVectorByteForByte) {
  EXPECT_EQ(buildCanonicalPayload(SampleAction()),
            R"({"action_id":"act-1","action_type":"rate_limit_sender",)"
            R"("expires_at":"2030-01-01T00:00:00Z","msp_id":"m-2",)"
            R"("parameters":{"Limit":50,"account":"bob"},"tenant_id":"t-9"})");
}

// Turning null into an empty object anywhere between signer and verifier would change the payload
// and break the signature.
TEST(CanonicalPayloadTest, AbsentAndEmptyParametersDiffer) {
  Action absent = SampleAction();
  absent.Parameters = nullptr;
  Action empty = SampleAction();
  empty.Parameters = json::object();
  std::string a = buildCanonicalPayload(absent);
  std::string e = buildCanonicalPayload(empty);
  EXPECT_NE(a.find(R"("parameters":null,)"), std::string::npos) << a;
  EXPECT_NE(e.find(R"("parameters":{},)"), std::string::npos) << e;
}

TEST(CanonicalPayloadTest, FieldsAreWrittenAsReceived) {
  Action a = SampleAction();
  a.ExpiresAt = "2030-01-01T10:00:00+02:00";  // not normalised to UTC
  a.Parameters = nullptr;
  EXPECT_EQ(buildCanonicalPayload(a),
            R"({"action_id":"act-1","action_type":"rate_limit_sender",)"
            R"("expires_at":"2030-01-01T10:00:00+02:00","msp_id":"m-2","parameters":null,)"
            R"("tenant_id":"t-9"})");
}

std::string Encode(const json& v) {
  std::string out;
  encodeCanonicalJSON(out, v);
  return out;
}

TEST(CanonicalEncodingTest, Numbers) {
  struct Case {
    const char* json_text;
    const char* want;
  } cases[] = {
      {"50", "50"},
      {"50.0", "50"},
      {"5e1", "50"},
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"-3", "-3"},
      {"0.5", "0.5"},
      {"0.1", "0.1"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123456789", "123456789"},
      {"1.5e300", "1.5e+300"},
      {"-2.5e-8", "-2.5e-8"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"9007199254740993", "9007199254740992"},
  };
  // Parsed numbers are written as doubles: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it comes out as 9007199254740992. Exponents begin below 0.000001 and at 1e21, which
  // is why 1e20 is written in full while 0.0000001 becomes 1e-7.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(json::parse(c.json_text)), c.want) << c.json_text;
  }
}

TEST(CanonicalEncodingTest, NativeIntegersStayIntegers) {
  std::string out;
  // This path does not go through a double, so the last digits survive; the parsed
  // -9223372036854775808 above is rounded to -9223372036854776000.
  encodeCanonicalInt(out, -9223372036854775807LL);
  EXPECT_EQ(out, "-9223372036854775807");
}

TEST(CanonicalEncodingTest, Strings) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"bob", R"("bob")"},
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {">", R"("\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},  // é€ kept as UTF-8
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
  };
  // Invalid UTF-8 is replaced byte by byte, so the three bytes of an encoded surrogate give three
  // replacement characters. The literal "a\xff" "b" is split because a hex escape would otherwise
  // take the b as another digit.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(json(c.value)), c.want) << c.want;
  }
}

TEST(CanonicalEncodingTest, ObjectsSortedAtEveryDepthArraysKeepOrder) {
  json v = json::parse(R"({
    "b": {"z": 1, "a": [3, {"y": true, "B": null, "x": "s"}, 1], "M": {}},
    "a": [],
    "B": [{"k2": 2, "k1": 1}],
    "\u00e9": 1,
    "z": 0
  })");
  // The key é starts with the byte c3 and therefore sorts after z. Sorting also reaches the
  // objects inside arrays, while the array elements 3, object, 1 keep their places.
  EXPECT_EQ(Encode(v),
            R"({"B":[{"k1":1,"k2":2}],"a":[],"b":{"M":{},"a":[3,{"B":null,"x":"s","y":true},1],)"
            R"("z":1},"z":0,"é":1})");
}

TEST(CanonicalEncodingTest, NullAndEmptyContainers) {
  EXPECT_EQ(Encode(json()), "null");
  EXPECT_EQ(Encode(json::object()), "{}");
  EXPECT_EQ(Encode(json::array()), "[]");
  std::string out;
  // Both calls write to the same string, so "nullnull" also shows that the encoders append and
  // leave earlier output alone.
  encodeCanonicalMap(out, json());
  encodeCanonicalArray(out, json());
  EXPECT_EQ(out, "nullnull");
}

}  // namespace
}  // namespace talvo::actionsign
