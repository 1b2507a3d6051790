/*
 * Runs JSON text through the payload decoder and encoder and compares the result byte for byte.
 * Text already in the encoder's form must come back unchanged, looser text must come out in that
 * form, and bad text must give an error that names the failing key where there is one. The last
 * test skips decoding: it fills in only a timestamp and compares the encoded text with
 * FormatRFC3339Nano.
 */
#include "hasher/event_payload.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::hasher {
namespace {

// The inputs must already be in the encoder's form, with sorted metadata keys and with angle
// brackets and ampersands as escapes; any other spelling would fail here even if decoded
// correctly. 9223372036854775807 is the largest signed 64-bit value.
TEST(EventPayload, DecodeThenEncodeGivesTheSameBytes) {
  const std::string lines[] = {
      R"({"timestamp":"2024-03-01T10:20:30Z"})",
      R"({"timestamp":"2024-03-01T10:20:30.123456789-07:30","sender_hash":"aa","sender_domain_hash":"bb",)"
      R"("recipient_domain_hash":"cc","auth_method":"PLAIN","sending_ip":"::1","message_size":9223372036854775807,)"
      R"("smtp_response":"250 ok \u003cid\u003e \u0026 more","queue_time_ms":-1,"tls_status":"t","dkim_status":"d",)"
      R"("envelope_from_hash":"ee","helo_hash":"ff","metadata":{"a":[1,2.5,"x"],"b":{"y":null,"z":1},"c":true},)"
      R"("event_id":"id"})",
      // A field present with an empty value stays present.
      R"({"timestamp":"2024-03-01T10:20:30Z","sender_hash":"","message_size":0})",
  };
  for (const auto& line : lines) {
    auto p = DecodeEventPayload(line);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(EncodeEventPayload(*p), line);
  }
}

// Beyond key order, the fraction .100 loses its trailing zeros, and a null sender_hash counts as
// absent, unlike the empty string in the test above.
TEST(EventPayload, DecodeNormalisesKeyOrderAndIgnoresUnknownKeys) {
  auto p = DecodeEventPayload(
      R"({"event_id":"e","unknown":5,"metadata":{"z":"1","a":"2"},"timestamp":"2024-03-01T10:20:30.100Z",)"
      R"("sender_hash":null,"metadata2":{}})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(EncodeEventPayload(*p),
            R"({"timestamp":"2024-03-01T10:20:30.1Z","metadata":{"a":"2","z":"1"},"event_id":"e"})");
}

// Only the start of each message is compared, which leaves the parser's own wording open.
// 18446744073709551615 is a whole number but exceeds the signed 64-bit range, so it must be
// refused and not wrap to -1.
TEST(EventPayload, DecodeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "decode event payload: "},
      {"[1]", "decode event payload: want object, got array"},
      {R"({"timestamp":5})", "decode event payload: key \"timestamp\": want string, got number"},
      {R"({"timestamp":"yesterday"})", "decode event payload: key \"timestamp\": "},
      {R"({"message_size":1.5})", "decode event payload: key \"message_size\": want integer, got number"},
      {R"({"queue_time_ms":"5"})", "decode event payload: key \"queue_time_ms\": want integer, got string"},
      {R"({"message_size":18446744073709551615})", "decode event payload: key \"message_size\": number"},
      {R"({"sender_hash":1})", "decode event payload: key \"sender_hash\": want string, got number"},
      {R"({"metadata":[]})", "decode event payload: key \"metadata\": want object, got array"},
      {R"({"timestamp":"2024-03-01T10:20:30Z")", "decode event payload: "},
  };
  for (const auto& [in, prefix] : cases) {
    auto p = DecodeEventPayload(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_EQ(p.error().Message().substr(0, prefix.size()), prefix) << in << " -> " << p.error().Message();
  }
}

// The payload writes its timestamp without the general time formatter; it
// must give the formatter's text for every instant and zone offset.
TEST(EventPayload, TimestampMatchesRFC3339Formatter) {
  std::vector<Time> times;
  for (const char* text : {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30.1Z", "2024-03-01T10:20:30.000000001Z",
                           "2024-03-01T10:20:30.120000000+05:30", "1999-12-31T23:59:59.999999999-08:00",
                           "2000-02-29T00:00:00+14:00", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.5Z",
                           "2024-01-01T00:30:00-00:45", "1680-01-01T00:00:00Z", "2260-12-31T23:59:59Z"}) {
    times.push_back(*ParseRFC3339(text));
  }
  // Offsets that are not whole minutes, and ones too large for two hour digits.
  for (int32_t offset : {1, -1, 59, -61, 3599, 99 * 3600 + 59 * 60, 100 * 3600, -100 * 3600, 400000}) {
    // 99 h 59 min, 359940 seconds, is the largest whole-minute offset that fits two hour digits;
    // 360000 needs three.
    times.push_back(Time{times[1].instant, offset});
  }
  // The fixed seed repeats the same instants on each run; it must not be zero, because xorshift
  // never leaves zero.
  uint64_t x = 88172645463325252u;  // xorshift: instants spread over the range
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is below 2^63, so the cast keeps its value; subtracting centres the range on
    // 1970, about 142 years each way.
    int64_t nanos = static_cast<int64_t>(x % 9000000000000000000u) - 4500000000000000000;
    // The remainder takes the sign of nanos, so -1500000000 becomes -1000000000.
    if (i % 3 == 0) nanos -= nanos % 1000000000;  // whole seconds too
    times.push_back(Time{SysNanos(std::chrono::nanoseconds(nanos)), static_cast<int32_t>(x % 172800) - 86400});
  }
  for (const Time& t : times) {
    EventPayload p;
    p.timestamp = t;
    EXPECT_EQ(EncodeEventPayload(p), R"({"timestamp":")" + FormatRFC3339Nano(t) + "\"}");
  }
}

}  // namespace
}  // namespace talvo::hasher
