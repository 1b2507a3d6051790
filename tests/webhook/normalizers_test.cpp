/*
 * Tests the Mailgun, SendGrid and SES webhook normalizers on literal request bodies. A body can
 * take two independent paths: VerifySignature checks who sent it, and Normalize or Emit turns it
 * into RawEvents, as one list or in slices. The signatures are made here with OpenSSL directly, so
 * the checking code is not tested against itself. The later tests cover rules that span providers:
 * source keys that stay the same on a second read, a cap on events per request, and no event
 * handed on from a body that is refused.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/codec.h"
#include "webhook/json_body.h"
#include "webhook/mailgun.h"
#include "webhook/sendgrid.h"
#include "webhook/ses.h"

namespace talvo::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// HMAC-SHA256 in hexadecimal by OpenSSL's one-shot call, independent of the
// prepared-key implementation the normaliser uses.
std::string ReferenceHmacHex(std::string_view key, std::string_view data) {
  unsigned char out[32];
  // HMAC stores the digest length here, 32 bytes for SHA-256, so the returned text has 64
  // hexadecimal characters.
  unsigned int len = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Formats the body without any escaping, so the first three arguments must not contain quotes or
// backslashes. event_data is inserted as raw JSON, and a doubled brace is how fmt writes a single
// one.
std::string MailgunBody(std::string_view timestamp, std::string_view token, std::string_view signature,
                        std::string_view event_data = R"({"event":"delivered"})") {
  return fmt::format(R"({{"signature":{{"timestamp":"{}","token":"{}","signature":"{}"}},"event-data":{}}})",
                     timestamp, token, signature, event_data);
}

// Both ends are inclusive, since a coarse clock can return the same instant before, during and
// after the call.
bool WithinReceipt(const Time& t, const Time& before, const Time& after) {
  return t.instant >= before.instant && t.instant <= after.instant;
}

TEST(MailgunTest, VerifySignature) {
  const std::string key = "key-3ax6xnjp29jd6fds4gc373sgvjxteol0";
  // Timestamp and token are signed joined together with nothing between them: the two literals
  // form the single string 1700000000tok123.
  const std::string good = ReferenceHmacHex(key, "1700000000" "tok123");
  std::string upper = good;
  // The inner cast matters because toupper has no defined result for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, key, body;
    std::string want;  // "" = verified; else the error's start
  };
  // The upper-case signature stands for the same bytes and is still refused, so the match is on
  // lower-case text. 6b6579 is "key" written in hexadecimal: a signature made with "key" must
  // fail, which shows that the configured text is used as it stands. The short one has 63 of the
  // 64 characters. Absent fields and a null body count as missing, while a value of the wrong type
  // is a parse error.
  const Case cases[] = {
      {"correct", key, MailgunBody("1700000000", "tok123", good), ""},
      {"upper-case hex", key, MailgunBody("1700000000", "tok123", upper), "invalid HMAC signature"},
      {"other token", key, MailgunBody("1700000000", "tok124", good), "invalid HMAC signature"},
      {"key decoded as hex is not used", "6b6579", MailgunBody("1", "t", ReferenceHmacHex("key", "1t")),
       "invalid HMAC signature"},
      {"short signature", key, MailgunBody("1700000000", "tok123", good.substr(0, 63)), "invalid HMAC signature"},
      {"no token", key, R"({"signature":{"timestamp":"1","signature":"ab"}})", "missing signature fields"},
      {"no signature object", key, R"({"event-data":{}})", "missing signature fields"},
      {"null body", key, "null", "missing signature fields"},
      {"not JSON", key, "timestamp=1&token=t", "parse signature: json: "},
      {"number timestamp", key, R"({"signature":{"timestamp":1,"token":"t","signature":"ab"}})",
       "parse signature: json: cannot read number as string"},
      {"array body", key, "[]", "parse signature: json: cannot read array as object"},
      {"invalid UTF-8", key, "{\"signature\":{\"token\":\"\xff\"}}", "parse signature: json: "},
      {"deep nesting", key, std::string(100000, '['), "parse signature: json: nesting deeper than 64 levels"},
      {"no key configured", "", MailgunBody("1700000000", "tok123", good), "no signing key configured for mailgun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the signing key is fixed at construction.
    MailgunNormalizer n(c.key);
    auto got = n.VerifySignature({}, c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.want));
    }
  }
}

TEST(MailgunTest, Normalize) {
  MailgunNormalizer n("k");
  // Taken before the first call and paired with the later reading, to bracket the receipt time
  // given to the body that has no timestamp.
  Time before = Now();
  auto full = n.Normalize(R"({"event-data":{"event":"failed","timestamp":1700000000.75,
      "recipient":"Bob@Example.COM","ip":"198.51.100.7","envelope":{"sender":"alice@shop.example"},
      "message":{"headers":{"from":"Alice <a@x.example>","to":"c@y.example"}},
      "delivery-status":{"code":550,"message":"550 mailbox unavailable"}}})");
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_EQ(full->size(), 1u);
  const RawEvent& ev = full->front();
  // The fraction is cut off: 1700000000.75 becomes exactly 1700000000 seconds.
  EXPECT_EQ(ev.Timestamp.UnixNanos(), 1700000000LL * 1000000000);
  // The offset is the machine's local one at that instant, so it is computed here and not written
  // as a constant.
  EXPECT_EQ(ev.Timestamp.offset_seconds, InLocal(ev.Timestamp.instant).offset_seconds);
  // The envelope's sender wins over the From header, which names a different address in this body.
  EXPECT_EQ(ev.SenderEmail, "alice@shop.example");
  EXPECT_EQ(ev.EnvelopeFrom, "alice@shop.example");
  // The recipient field wins over the To header, and the domain keeps its capitals.
  EXPECT_EQ(ev.RecipientDomain, "Example.COM");
  EXPECT_EQ(ev.SendingIP, "198.51.100.7");
  EXPECT_EQ(ev.SMTPResponse, "550 mailbox unavailable");
  EXPECT_TRUE(ev.EventID.empty());
  EXPECT_FALSE(ev.SourceKey.empty());
  EXPECT_EQ(ev.Metadata.FindText("collector"), "webhook");
  EXPECT_EQ(ev.Metadata.FindText("provider"), "mailgun");
  EXPECT_EQ(ev.Metadata.FindText("type"), "failed");

  // Empty text counts as absent. The empty envelope sender lets the From header supply
  // SenderEmail, the missing recipient lets To supply the domain, and the empty delivery message
  // lets the event name supply the response. EnvelopeFrom has no such fallback and stays empty.
  auto fallback = n.Normalize(R"({"event-data":{"event":"delivered","timestamp":1700000001,
      "envelope":{"sender":""},"message":{"headers":{"from":"a@x.example","to":"c@y.example"}},
      "delivery-status":{"message":""}}})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front().SenderEmail, "a@x.example");
  EXPECT_EQ(fallback->front().EnvelopeFrom, "");
  EXPECT_EQ(fallback->front().RecipientDomain, "y.example");
  EXPECT_EQ(fallback->front().SMTPResponse, "delivered");
  EXPECT_NE(fallback->front().SourceKey, ev.SourceKey);

  // The recipient is chosen before its domain is taken.
  auto no_at = n.Normalize(R"({"event-data":{"recipient":"bob","message":{"headers":{"to":"c@y.example"}}}})");
  ASSERT_TRUE(no_at);
  EXPECT_EQ(no_at->front().RecipientDomain, "");

  auto empty = n.Normalize(R"({"signature":{}})");
  Time after = Now();
  // A body without event-data is not an error: it still gives one event, with an empty type and
  // the time of receipt.
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(WithinReceipt(empty->front().Timestamp, before, after));
  EXPECT_EQ(empty->front().Metadata.FindText("type"), "");
}

TEST(MailgunTest, NormalizeRejects) {
  MailgunNormalizer n("k");
  // One bad value refuses the whole body and is not replaced by a default. 99999999999999 fits in
  // 64 bits as seconds but not as nanoseconds, which would be about 1e23 against a limit near
  // 9.2e18. -1e19 is below the 64-bit range even as seconds. In the UTF-8 case the byte c3 needs a
  // continuation byte, and 28 is not one.
  const std::string bodies[] = {
      "not json",
      "[1]",
      R"({"event-data":"x"})",
      R"({"event-data":{"timestamp":"1700000000"}})",
      R"({"event-data":{"timestamp":1e300}})",
      R"({"event-data":{"timestamp":-1e19}})",
      R"({"event-data":{"timestamp":99999999999999}})",
      R"({"event-data":{"delivery-status":{"code":1.5}}})",
      R"({"event-data":{"delivery-status":{"code":99999999999999999999}}})",
      R"({"event-data":{"message":{"headers":{"to":["a@b"]}}}})",
      R"({"event-data":{"envelope":{"sender":true}}})",
      "{\"event-data\":{\"event\":\"\xc3\x28\"}}",
      std::string(5000, '{'),
  };
  for (const std::string& body : bodies) {
    // Shortened because the last body is 5000 characters long.
    SCOPED_TRACE(body.substr(0, 80));
    auto got = n.Normalize(body);
    EXPECT_FALSE(got);
  }
}

// An EC P-256 or RSA key pair made for the test.
struct TestKey {
  // Freed by EVP_PKEY_free. The unique_ptr also makes a TestKey movable but not copyable, so one
  // key is never freed twice.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};

  static TestKey EC() { return TestKey{{EVP_EC_gen("P-256"), &EVP_PKEY_free}}; }
  static TestKey RSA() { return TestKey{{EVP_RSA_gen(2048), &EVP_PKEY_free}}; }

  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey.get());
    char* data = nullptr;
    // data points into the memory BIO's own buffer, so the text has to be copied into pem before
    // BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }

  // Base64 of the DER ECDSA signature over SHA-256 of `data`.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get());
    size_t len = 0;
    // Called with a null buffer, this only reports the largest size the signature can take. The
    // second call writes the signature and sets len to its real size.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // DER-encoded ECDSA signatures vary in length. Without this cut, unused zero bytes at the end
    // would be encoded as part of the signature.
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return Base64Encode(sig);
  }
};

// Changes the label in the first and last PEM lines and keeps the word before it: BEGIN PUBLIC KEY
// becomes BEGIN EC KEY. Both labels must be present, since replace throws when find returns npos.
std::string Relabel(std::string pem, std::string_view label) {
  for (std::string_view old : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    size_t at = pem.find(old);
    pem.replace(at, old.size(), std::string(old.substr(0, old.find(' ') + 1)) + std::string(label));
  }
  return pem;
}

TEST(SendGridTest, VerifySignature) {
  // Static, so the keys are made once even if the test is repeated in the same process.
  static const TestKey ec = TestKey::EC();
  static const TestKey rsa = TestKey::RSA();
  const std::string pem = ec.PublicPEM();
  const std::string ts = "1700000000";
  const std::string body = R"([{"email":"a@b.example","event":"delivered"}])";
  // The signature covers the timestamp followed directly by the raw body, so a change to either
  // one must break it.
  const std::string sig = ec.Sign(ts + body);
  // Removes the first line and then everything from the closing dashes on, which leaves only the
  // base64 text of the key.
  std::string bare = pem.substr(pem.find('\n') + 1);
  bare = bare.substr(0, bare.find("-----"));
  std::string garbage_pem = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  using Headers = std::vector<http::HeaderField>;
  // The two names are written in different letter case, and neither matches the mixed case used
  // further down, so header lookup has to ignore case.
  auto headers = [](std::string s, std::string t) {
    return Headers{{"x-twilio-email-event-webhook-signature", std::move(s)},
                   {"X-TWILIO-EMAIL-EVENT-WEBHOOK-TIMESTAMP", std::move(t)}};
  };
  struct Case {
    std::string name, key;
    Headers headers;
    std::string body;
    std::string want;  // "" = verified; else the error's start
  };
  // The changed byte turns "email" into "Email", which leaves the JSON readable and only the
  // signature wrong. A signature that is valid base64 but not DER counts as invalid, while one
  // that cannot be decoded, including one with a base64url character, gives a decoding error. The
  // key cases fail at successive stages: no key, no PEM lines, PEM around bytes that are no public
  // key, and a readable key of the wrong kind.
  const Case cases[] = {
      {"correct", pem, headers(sig, ts), body, ""},
      {"any PEM label, text around it", "comment\n" + Relabel(pem, "EC KEY") + "trailer", headers(sig, ts), body,
       ""},
      {"body alone signed", pem, headers(ec.Sign(body), ts), body, "invalid ECDSA signature"},
      {"changed body byte", pem, headers(sig, ts), std::string(body).replace(3, 1, "E"), "invalid ECDSA signature"},
      {"other timestamp", pem, headers(sig, "1700000001"), body, "invalid ECDSA signature"},
      {"signature not DER", pem, headers(Base64Encode("0123456789"), ts), body, "invalid ECDSA signature"},
      {"signature not base64", pem, headers("%%%", ts), body, "decode signature: "},
      {"base64url signature", pem, headers(std::string(sig).replace(0, 1, "-"), ts), body, "decode signature: "},
      {"no signature header", pem, Headers{{"X-Twilio-Email-Event-Webhook-Timestamp", ts}}, body,
       "missing SendGrid signature headers"},
      {"empty timestamp header", pem, headers(sig, ""), body, "missing SendGrid signature headers"},
      {"bare base64 key", bare, headers(sig, ts), body, "failed to parse PEM verification key"},
      {"key not SubjectPublicKeyInfo", garbage_pem, headers(sig, ts), body, "parse public key: "},
      {"RSA key", rsa.PublicPEM(), headers(sig, ts), body, "verification key is not ECDSA"},
      {"no key configured", "", headers(sig, ts), body, "no verification key configured for sendgrid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendGridNormalizer n(c.key);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second uses the kept key, or parses again
      auto got = n.VerifySignature(c.headers, c.body);
      if (c.want.empty()) {
        EXPECT_TRUE(got) << got.error().Message();
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), StartsWith(c.want));
      }
    }
  }
}

TEST(SendGridTest, ConcurrentFirstRequestsShareOneKey) {
  const TestKey ec = TestKey::EC();
  SendGridNormalizer n(ec.PublicPEM());
  const std::string body = "[]";
  // The signed text is 7[], the timestamp 7 followed by the body.
  std::vector<http::HeaderField> headers = {{"x-twilio-email-event-webhook-signature", ec.Sign("7" + body)},
                                            {"x-twilio-email-event-webhook-timestamp", "7"}};
  std::atomic<int> ok{0};
  {
    // Eight threads start on a normalizer that has not been used yet, so their first calls compete
    // to prepare the key. jthread joins when it is destroyed, so leaving this scope waits for all
    // of them, and ok is read only after 8 * 20 = 160 calls.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 20; ++j) {
          if (n.VerifySignature(headers, body)) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
}

TEST(SendGridTest, Normalize) {
  // An empty key is enough, since normalizing does not look at signatures.
  SendGridNormalizer n("");
  Time before = Now();
  auto got = n.Normalize(R"([
    {"email":"one@A.example","timestamp":1700000000,"event":"delivered","response":"250 ok","ip":"192.0.2.1","tls":1},
    {"email":"two@b.example","event":"bounce","reason":"550 no such user","tls":0,"type":"bounce"},
    {"email":"three","timestamp":1700000002,"event":"open"}
  ])");
  Time after = Now();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  const auto& e = *got;
  EXPECT_EQ(e[0].Timestamp.UnixSeconds(), 1700000000);
  EXPECT_EQ(e[0].RecipientDomain, "A.example");
  // The text comes from the first source that is present: response in the first element, the event
  // name joined with reason in the second, and the event name alone in the third.
  EXPECT_EQ(e[0].SMTPResponse, "250 ok");
  EXPECT_EQ(e[0].SendingIP, "192.0.2.1");
  // tls is a number in the body: 1 becomes "TLS", and the 0 in the second element becomes an empty
  // status.
  EXPECT_EQ(e[0].TLSStatus, "TLS");
  EXPECT_EQ(e[0].Metadata.FindText("type"), "delivered");
  EXPECT_EQ(e[0].Metadata.FindText("provider"), "sendgrid");
  // The second element has no timestamp and gets the time of receipt, while its neighbours keep
  // their own.
  EXPECT_TRUE(WithinReceipt(e[1].Timestamp, before, after));
  EXPECT_EQ(e[1].SMTPResponse, "bounce: 550 no such user");
  EXPECT_EQ(e[1].TLSStatus, "");
  EXPECT_EQ(e[2].SMTPResponse, "open");
  // The address "three" has no @, which gives an empty domain but does not drop the event.
  EXPECT_EQ(e[2].RecipientDomain, "");
  EXPECT_EQ(e[2].Metadata.FindText("type"), "open");
  for (const auto& ev : e) {
    // These elements carry no sender, so both sender fields stay empty and are not filled from the
    // recipient.
    EXPECT_EQ(ev.SenderEmail, "");
    EXPECT_EQ(ev.EnvelopeFrom, "");
    EXPECT_TRUE(ev.EventID.empty());
  }

  // An empty array is a valid request with no events, unlike the bare object in the list below.
  auto none = n.Normalize("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // 9223372036854775807 is the largest signed 64-bit number and is still refused as a time;
  // 18446744073709551615 does not fit at all. The bytes ed a0 80 would encode a surrogate, which
  // UTF-8 forbids. The last body is an array that never closes.
  for (std::string bad : {R"({"email":"a@b"})", R"([{"timestamp":1.5}])", R"([{"timestamp":"1"}])",
                          R"([{"tls":true}])", R"(["a@b"])", R"([{"timestamp":9223372036854775807}])",
                          R"([{"timestamp":18446744073709551615}])", "[{\"email\":\"\xed\xa0\x80\"}]", "[1,"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(n.Normalize(bad));
  }
}

TEST(SESTest, Normalize) {
  SESNormalizer n;
  struct Case {
    std::string name, body;
    std::vector<std::string> domains;  // one per event
    std::string response, type, bounce_type;
  };
  // No case in this table expects y.example, so the domains have to come from the recipients of
  // the bounce, delivery or complaint and not from this destination list.
  const std::string mail = R"("mail":{"timestamp":"2024-03-01T10:20:30.123Z","source":"news@shop.example",
                              "destination":["x@y.example"]})";
  // An empty domain list means that the body is accepted but gives no events. This holds for
  // "bounce" in lower case, as type names are case-sensitive, for a Delivery without its object,
  // for an SNS envelope, whose inner message is not unpacked, and for null. A recipient without an
  // @ still gives an event, with an empty domain.
  const Case cases[] = {
      {"permanent bounce",
       R"({"notificationType":"Bounce",)" + mail + R"(,"bounce":{"bounceType":"Permanent",
         "bouncedRecipients":[{"emailAddress":"a@One.example"},{"emailAddress":"b@two.example"}]}})",
       {"One.example", "two.example"}, "bounce:Permanent", "bounce", "Permanent"},
      {"bounce without type", R"({"notificationType":"Bounce",)" + mail +
                                  R"(,"bounce":{"bouncedRecipients":[{"emailAddress":"a@b.example"}]}})",
       {"b.example"}, "bounce", "bounce", ""},
      {"delivery", R"({"notificationType":"Delivery",)" + mail +
                       R"(,"delivery":{"timestamp":"x","recipients":["r@d.example","nodomain"],
                          "smtpResponse":"250 2.0.0 OK"}})",
       {"d.example", ""}, "250 2.0.0 OK", "delivery", ""},
      {"complaint", R"({"notificationType":"Complaint",)" + mail +
                        R"(,"complaint":{"complainedRecipients":[{"emailAddress":"c@e.example"}]}})",
       {"e.example"}, "", "complaint", ""},
      {"lower-case type", R"({"notificationType":"bounce",)" + mail +
                              R"(,"bounce":{"bouncedRecipients":[{"emailAddress":"a@b"}]}})",
       {}, "", "", ""},
      {"delivery without object", R"({"notificationType":"Delivery",)" + mail + "}", {}, "", "", ""},
      {"SNS envelope", R"({"Type":"Notification","Message":"{\"notificationType\":\"Bounce\"}"})", {}, "", "", ""},
      {"other type", R"({"notificationType":"Open"})", {}, "", "", ""},
      {"null", "null", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = n.Normalize(c.body);
    ASSERT_TRUE(got) << got.error().Message();
    // Fatal, because the loop uses the same index for the events and for c.domains.
    ASSERT_EQ(got->size(), c.domains.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const RawEvent& ev = (*got)[i];
      EXPECT_EQ(ev.RecipientDomain, c.domains[i]);
      EXPECT_EQ(ev.SMTPResponse, c.response);
      EXPECT_EQ(ev.SenderEmail, "news@shop.example");
      EXPECT_EQ(ev.EnvelopeFrom, "news@shop.example");
      // The time is the one in the mail object. The delivery case has a timestamp of its own, "x",
      // which must not be used.
      EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), "2024-03-01T10:20:30.123Z");
      EXPECT_EQ(ev.Metadata.FindText("type"), c.type);
      EXPECT_EQ(ev.Metadata.FindText("provider"), "ses");
      // The entry exists for bounces only, and exists with empty text when the bounce has no type.
      // Find tells an absent entry from an empty one.
      EXPECT_EQ(ev.Metadata.Find("bounce_type") != nullptr, c.type == "bounce");
      if (c.type == "bounce") {
        EXPECT_EQ(ev.Metadata.FindText("bounce_type"), c.bounce_type);
      }
    }
  }
}

TEST(SESTest, UnreadableTimestampGivesReceiptTimeAndWrongTypesReject) {
  SESNormalizer n;
  Time before = Now();
  // "yesterday" is text, the right type with unreadable content, so it falls back to the time of
  // receipt. A number in the same place, as in the list below, refuses the body.
  auto got = n.Normalize(R"({"notificationType":"Delivery","mail":{"timestamp":"yesterday"},
      "delivery":{"recipients":["a@b","c@d"]}})");
  Time after = Now();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& ev : *got) EXPECT_TRUE(WithinReceipt(ev.Timestamp, before, after));

  // Apart from the first, these bodies name no notification type, so wrong types are refused even
  // where the content would give no events.
  for (std::string bad : {R"({"notificationType":1})", R"({"mail":{"timestamp":5}})",
                          R"({"mail":{"destination":"a@b"}})", R"({"bounce":{"bouncedRecipients":["a@b"]}})",
                          R"({"delivery":{"recipients":[{"emailAddress":"a@b"}]}})",
                          R"({"complaint":{"complainedRecipients":{}}})", R"([])", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(n.Normalize(bad));
  }
}

TEST(ReaderErrorTest, DoesNotQuoteTheBody) {
  // The reader's error is logged: it must not carry the body's personal data.
  const std::string bodies[] = {
      R"({"mail":{"source":"alice@secret.example"}} alice@secret.example)",
      "{\"mail\":{\"source\":\"alice@secret.example\xff\"}}",
      R"({"mail":{"source":"alice@secret.example)" + std::string(100000, 'x'),
  };
  // The bodies break in different places: text after the closing brace, a bad byte inside the
  // address, and a string that never ends. Each failure therefore sits next to the address that
  // must not appear in the message.
  for (const std::string& body : bodies) {
    auto got = SESNormalizer().Normalize(body);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("json: "));
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("secret")));
    // The last body is over 100000 characters long, so the message length must not grow with the
    // body.
    EXPECT_LE(got.error().Message().size(), 210u);
  }
}

TEST(MailgunTest, SendingIPIsTheEnvelopesFallingBackToIp) {
  MailgunNormalizer n("k");
  struct Case {
    std::string event_data, want;
  };
  const Case cases[] = {
      {R"({"ip":"198.51.100.7","envelope":{"sending-ip":"203.0.113.5"}})", "203.0.113.5"},
      {R"({"ip":"198.51.100.7","envelope":{}})", "198.51.100.7"},
      {R"({"envelope":{"sending-ip":"203.0.113.5"}})", "203.0.113.5"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_data);
    auto got = n.Normalize(R"({"event-data":)" + c.event_data + "}");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->front().SendingIP, c.want);
  }
  // A value of the wrong type is refused and not skipped in favour of ip.
  EXPECT_FALSE(n.Normalize(R"({"event-data":{"envelope":{"sending-ip":7}}})"));
}

TEST(MailgunTest, StampIsTheTokenAndTheSigningSecond) {
  MailgunNormalizer n("k");
  // "00" is not a valid signature for either body, yet a stamp comes back. Stamp only reads the
  // fields, so a caller has to run VerifySignature separately.
  auto a = n.Stamp({}, MailgunBody("1700000000", "tok-a", "00"));
  auto b = n.Stamp({}, MailgunBody("1700000001", "tok-b", "00"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signed_at, 1700000000);
  EXPECT_NE(a->identity, b->identity);
  // Only plain digits within range are accepted: the list holds empty text, an exponent, a
  // fraction, a leading space and a number too large for 64 bits.
  for (std::string ts : {"", "17e8", "1.5", " 1", "99999999999999999999999"}) {
    SCOPED_TRACE(ts);
    auto bad = n.Stamp({}, MailgunBody(ts, "t", "00"));
    ASSERT_FALSE(bad);
  }
}

TEST(SESTest, EventPublishingDialect) {
  SESNormalizer n;
  // Tag values are lists, and the first entry of ses:outgoing-ip is expected as SendingIP on every
  // event. The two destinations matter for Reject, which names no recipients of its own.
  const std::string mail = R"("mail":{"timestamp":"2024-03-01T10:20:30Z","messageId":"m-1","source":"s@shop.example",
      "destination":["a@one.example","b@two.example"],
      "tags":{"ses:configuration-set":["cs"],"ses:outgoing-ip":["192.0.2.25"]}})";
  struct Case {
    std::string name, body;
    std::vector<std::string> domains, responses;
    std::string type;
  };
  // A Reject gives one event for each destination, so two here, with 554 before the reason or
  // before "rejected" when there is none. A delay prefers the recipient's own diagnosticCode; the
  // second recipient has none and gets 451 and the delay type. Send, Open, Click and the like are
  // accepted but give no events, as does a Reject without its object.
  const Case cases[] = {
      {"bounce", R"({"eventType":"Bounce",)" + mail +
                     R"(,"bounce":{"bounceType":"Transient","bouncedRecipients":[{"emailAddress":"a@one.example"}]}})",
       {"one.example"}, {"bounce:Transient"}, "bounce"},
      {"delivery", R"({"eventType":"Delivery",)" + mail +
                       R"(,"delivery":{"recipients":["b@two.example"],"smtpResponse":"250 ok"}})",
       {"two.example"}, {"250 ok"}, "delivery"},
      {"complaint", R"({"eventType":"Complaint",)" + mail +
                        R"(,"complaint":{"complainedRecipients":[{"emailAddress":"a@one.example"}]}})",
       {"one.example"}, {""}, "complaint"},
      {"reject: every destination", R"({"eventType":"Reject",)" + mail + R"(,"reject":{"reason":"Bad content"}})",
       {"one.example", "two.example"}, {"554 Bad content", "554 Bad content"}, "reject"},
      {"reject without reason", R"({"eventType":"Reject",)" + mail + R"(,"reject":{}})",
       {"one.example", "two.example"}, {"554 rejected", "554 rejected"}, "reject"},
      {"delay: each delayed recipient's diagnostic, else the delay type",
       R"({"eventType":"DeliveryDelay",)" + mail + R"(,"deliveryDelay":{"delayType":"MailboxFull",
         "delayedRecipients":[{"emailAddress":"a@one.example","diagnosticCode":"smtp; 452 4.2.2 full"},
                              {"emailAddress":"b@two.example"}]}})",
       {"one.example", "two.example"}, {"smtp; 452 4.2.2 full", "451 MailboxFull"}, "delivery_delay"},
      {"send", R"({"eventType":"Send",)" + mail + R"(,"send":{}})", {}, {}, ""},
      {"open", R"({"eventType":"Open",)" + mail + R"(,"open":{"ipAddress":"198.51.100.1"}})", {}, {}, ""},
      {"click", R"({"eventType":"Click",)" + mail + R"(,"click":{"link":"https://x"}})", {}, {}, ""},
      {"rendering failure", R"({"eventType":"Rendering Failure",)" + mail + R"(,"failure":{"errorMessage":"e"}})",
       {}, {}, ""},
      {"subscription", R"({"eventType":"Subscription",)" + mail + R"(,"subscription":{}})", {}, {}, ""},
      {"reject without its object", R"({"eventType":"Reject",)" + mail + "}", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = n.Normalize(c.body);
    ASSERT_TRUE(got) << got.error().Message();
    // Fatal, because domains and responses are indexed in step with the events below.
    ASSERT_EQ(got->size(), c.domains.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const RawEvent& ev = (*got)[i];
      EXPECT_EQ(ev.RecipientDomain, c.domains[i]);
      EXPECT_EQ(ev.SMTPResponse, c.responses[i]);
      EXPECT_EQ(ev.SendingIP, "192.0.2.25");
      EXPECT_EQ(ev.SenderEmail, "s@shop.example");
      EXPECT_EQ(ev.Metadata.FindText("type"), c.type);
      EXPECT_EQ(ev.Metadata.FindText("provider"), "ses");
    }
  }
  // Types the format names, wrong anywhere: the whole notification is refused.
  for (std::string bad : {R"({"eventType":5})", R"({"mail":{"tags":{"ses:outgoing-ip":"192.0.2.1"}}})",
                          R"({"mail":{"tags":{"ses:outgoing-ip":[1]}}})", R"({"reject":{"reason":1}})",
                          R"({"deliveryDelay":{"delayedRecipients":[{"diagnosticCode":4}]}})",
                          R"({"mail":{"messageId":[]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(n.Normalize(bad));
  }
}

// Source keys: the same on every re-read of a record, different for every
// other event.
TEST(SourceKeyTest, SameRecordSameKeyOtherRecordOtherKey) {
  MailgunNormalizer mailgun("k");
  SendGridNormalizer sendgrid("");
  SESNormalizer ses;
  // Returns the source keys in event order. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failure, value_or gives an empty list and the size
  // checks of the caller stop the test.
  auto keys = [](const WebhookNormalizer& n, std::string_view body) {
    auto got = n.Normalize(body);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    for (const RawEvent& ev : got.value_or(std::vector<RawEvent>{})) {
      EXPECT_TRUE(ev.EventID.empty());
      out.push_back(ev.SourceKey);
    }
    return out;
  };
  struct Case {
    std::string name;
    const WebhookNormalizer* n;
    std::string a, b;
    bool same;
  };
  const std::string ses_mail = R"("mail":{"messageId":"m-1","destination":["a@x.example"]})";
  // An id for the event decides the key alone, so ev1 with and without tags is the same record.
  // Without an id the content decides, and the order of members in the object does not count. The
  // messageId of SES names the message and not the event, so the event type has to enter the key
  // as well, and for delays the time too: t1 and t2 give different keys.
  const Case cases[] = {
      {"mailgun id, other fields", &mailgun, R"({"event-data":{"id":"ev1","event":"delivered"}})",
       R"({"event-data":{"id":"ev1","event":"delivered","tags":["t"]}})", true},
      {"mailgun other id", &mailgun, R"({"event-data":{"id":"ev1"}})", R"({"event-data":{"id":"ev2"}})", false},
      {"mailgun no id, same fields", &mailgun, R"({"event-data":{"event":"opened","recipient":"a@b"}})",
       R"({"event-data":{"recipient":"a@b","event":"opened"}})", true},
      {"mailgun no id, other recipient", &mailgun, R"({"event-data":{"event":"opened","recipient":"a@b"}})",
       R"({"event-data":{"event":"opened","recipient":"c@b"}})", false},
      {"sendgrid sg_event_id", &sendgrid, R"([{"sg_event_id":"s1","email":"a@b"}])",
       R"([{"sg_event_id":"s1","email":"a@b","category":["x"]}])", true},
      {"sendgrid other sg_event_id", &sendgrid, R"([{"sg_event_id":"s1"}])", R"([{"sg_event_id":"s2"}])", false},
      {"ses messageId, another event type", &ses,
       R"({"eventType":"Reject","reject":{},)" + ses_mail + "}",
       R"({"eventType":"Delivery","delivery":{"recipients":["a@x.example"]},)" + ses_mail + "}", false},
      {"ses same delay at another time", &ses,
       R"({"eventType":"DeliveryDelay",)" + ses_mail +
           R"(,"deliveryDelay":{"timestamp":"t1","delayedRecipients":[{"emailAddress":"a@x.example"}]}})",
       R"({"eventType":"DeliveryDelay",)" + ses_mail +
           R"(,"deliveryDelay":{"timestamp":"t2","delayedRecipients":[{"emailAddress":"a@x.example"}]}})",
       false},
      {"ses without messageId, same text", &ses, R"({"notificationType":"Delivery","delivery":{"recipients":["a@b"]}})",
       R"({"notificationType":"Delivery","delivery":{"recipients":["a@b"]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = keys(*c.n, c.a), b = keys(*c.n, c.b);
    // With exactly one event on each side, comparing the two lists compares a single pair of keys,
    // and two empty lists cannot pass as equal.
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a == b, c.same);
  }
  // Several events of one body never share a key, even when identical.
  for (auto [n, body] : std::initializer_list<std::pair<const WebhookNormalizer*, std::string>>{
           {&sendgrid, R"([{"email":"a@b","event":"open"},{"email":"a@b","event":"open"}])"},
           {&ses, R"({"notificationType":"Delivery","delivery":{"recipients":["a@b","a@b","c@d"]}})"},
           {&ses, R"({"eventType":"Reject","reject":{},"mail":{"messageId":"m","destination":["a@b","a@b"]}})"}}) {
    SCOPED_TRACE(body);
    auto k = keys(*n, body);
    // The set drops repeats, so equal sizes prove that the keys are distinct. The first body holds
    // the same event twice, so its content alone cannot tell the two apart.
    std::set<std::string> distinct(k.begin(), k.end());
    EXPECT_EQ(distinct.size(), k.size());
  }
  // Providers never share a key space.
  EXPECT_NE(keys(mailgun, R"({"event-data":{"id":"x"}})"), keys(sendgrid, R"([{"sg_event_id":"x"}])"));
}

// Joins n copies with sep between them: Repeat("{}", 3) gives {},{},{} and n = 0 gives empty text.
std::string Repeat(std::string_view item, size_t n, std::string_view sep = ",") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += item;
  }
  return out;
}

TEST(EventCapTest, MoreThanTheCapIsRefusedBeforeAnyEvent) {
  SendGridNormalizer sendgrid("");
  SESNormalizer ses;
  struct Case {
    std::string name;
    const WebhookNormalizer* n;
    std::string body;
    bool refused;
  };
  // The cap itself is allowed and one more is refused. The last body is a Send, a type that gives
  // no events, and is refused all the same, so the limit applies to the length of the destination
  // list and not to the events made from it.
  const Case cases[] = {
      {"sendgrid at the cap", &sendgrid, "[" + Repeat("{}", kMaxEventsPerRequest) + "]", false},
      {"sendgrid above", &sendgrid, "[" + Repeat("{}", kMaxEventsPerRequest + 1) + "]", true},
      {"ses at the cap", &ses,
       R"({"notificationType":"Delivery","delivery":{"recipients":[)" + Repeat("\"a@b\"", kMaxEventsPerRequest) +
           "]}}",
       false},
      {"ses above", &ses,
       R"({"notificationType":"Delivery","delivery":{"recipients":[)" +
           Repeat("\"a@b\"", kMaxEventsPerRequest + 1) + "]}}",
       true},
      {"ses destination above", &ses,
       R"({"eventType":"Send","mail":{"destination":[)" + Repeat("\"a@b\"", kMaxEventsPerRequest + 1) + "]}}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t handed = 0;
    // Counts what really reaches the callback. After a refusal it must still be 0, so the size has
    // to be known before the first slice goes out.
    auto got = c.n->Emit(c.body, [&](std::span<RawEvent> slice) {
      handed += slice.size();
      return true;
    });
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrTooManyEvents));
      EXPECT_EQ(handed, 0u);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, kMaxEventsPerRequest);
      EXPECT_EQ(handed, kMaxEventsPerRequest);
    }
  }
  // A body of tiny values is refused by the reader whatever its shape.
  auto values = sendgrid.Emit("[" + Repeat("[]", kMaxJsonValues) + "]", [](std::span<RawEvent>) { return true; });
  ASSERT_FALSE(values);
  // The text shows which limit applied: the reader's limit on JSON values, and not the cap on
  // events, which the same body also exceeds if each inner array is counted.
  EXPECT_THAT(values.error().Message(), HasSubstr("more than 400000 values"));
}

TEST(EventSliceTest, EventsComeInBoundedSlicesAndStopWhenAsked) {
  SendGridNormalizer sendgrid("");
  std::string body = "[" + Repeat(R"({"email":"a@b"})", 600) + "]";
  std::vector<size_t> slices;
  auto all = sendgrid.Emit(body, [&](std::span<RawEvent> slice) {
    slices.push_back(slice.size());
    return true;
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 600u);
  // Full slices come first and the rest last: 600 = 256 + 256 + 88.
  EXPECT_EQ(slices, (std::vector<size_t>{256, 256, 88}));

  size_t calls = 0;
  // ++calls < 1 is already false on the first call, so the callback asks to stop with its first
  // slice.
  auto stopped = sendgrid.Emit(body, [&](std::span<RawEvent>) { return ++calls < 1; });
  ASSERT_TRUE(stopped);
  // Stopping is not an error, and the slice for which the callback returned false is not counted,
  // so the total is 0 after one call.
  EXPECT_EQ(*stopped, 0u);
  EXPECT_EQ(calls, 1u);

  // A bad element anywhere: nothing is handed on.
  size_t handed = 0;
  // The bad element follows 300 good ones, more than a full slice of 256. Code that handed events
  // on while still reading would have delivered some by then, so 0 shows that the whole body is
  // checked first.
  auto bad = sendgrid.Emit("[" + Repeat("{}", 300) + R"(,{"email":1}])", [&](std::span<RawEvent> s) {
    handed += s.size();
    return true;
  });
  EXPECT_FALSE(bad);
  EXPECT_EQ(handed, 0u);
}

}  // namespace
}  // namespace talvo::webhook
