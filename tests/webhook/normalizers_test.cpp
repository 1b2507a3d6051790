#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/codec.h"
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
  unsigned int len = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string MailgunBody(std::string_view timestamp, std::string_view token, std::string_view signature,
                        std::string_view event_data = R"({"event":"delivered"})") {
  return fmt::format(R"({{"signature":{{"timestamp":"{}","token":"{}","signature":"{}"}},"event-data":{}}})",
                     timestamp, token, signature, event_data);
}

bool WithinReceipt(const Time& t, const Time& before, const Time& after) {
  return t.instant >= before.instant && t.instant <= after.instant;
}

TEST(MailgunTest, VerifySignature) {
  const std::string key = "key-3ax6xnjp29jd6fds4gc373sgvjxteol0";
  const std::string good = ReferenceHmacHex(key, "1700000000" "tok123");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, key, body;
    std::string want;  // "" = verified; else the error's start
  };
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
  Time before = Now();
  auto full = n.Normalize(R"({"event-data":{"event":"failed","timestamp":1700000000.75,
      "recipient":"Bob@Example.COM","ip":"198.51.100.7","envelope":{"sender":"alice@shop.example"},
      "message":{"headers":{"from":"Alice <a@x.example>","to":"c@y.example"}},
      "delivery-status":{"code":550,"message":"550 mailbox unavailable"}}})");
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_EQ(full->size(), 1u);
  const RawEvent& ev = full->front();
  EXPECT_EQ(ev.Timestamp.UnixNanos(), 1700000000LL * 1000000000);
  EXPECT_EQ(ev.Timestamp.offset_seconds, InLocal(ev.Timestamp.instant).offset_seconds);
  EXPECT_EQ(ev.SenderEmail, "alice@shop.example");
  EXPECT_EQ(ev.EnvelopeFrom, "alice@shop.example");
  EXPECT_EQ(ev.RecipientDomain, "Example.COM");
  EXPECT_EQ(ev.SendingIP, "198.51.100.7");
  EXPECT_EQ(ev.SMTPResponse, "550 mailbox unavailable");
  EXPECT_EQ(ev.EventID.size(), 36u);
  EXPECT_EQ(ev.Metadata.FindText("collector"), "webhook");
  EXPECT_EQ(ev.Metadata.FindText("provider"), "mailgun");
  EXPECT_EQ(ev.Metadata.FindText("type"), "failed");

  auto fallback = n.Normalize(R"({"event-data":{"event":"delivered","timestamp":1700000001,
      "envelope":{"sender":""},"message":{"headers":{"from":"a@x.example","to":"c@y.example"}},
      "delivery-status":{"message":""}}})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front().SenderEmail, "a@x.example");
  EXPECT_EQ(fallback->front().EnvelopeFrom, "");
  EXPECT_EQ(fallback->front().RecipientDomain, "y.example");
  EXPECT_EQ(fallback->front().SMTPResponse, "delivered");
  EXPECT_NE(fallback->front().EventID, ev.EventID);

  // The recipient is chosen before its domain is taken.
  auto no_at = n.Normalize(R"({"event-data":{"recipient":"bob","message":{"headers":{"to":"c@y.example"}}}})");
  ASSERT_TRUE(no_at);
  EXPECT_EQ(no_at->front().RecipientDomain, "");

  auto empty = n.Normalize(R"({"signature":{}})");
  Time after = Now();
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(WithinReceipt(empty->front().Timestamp, before, after));
  EXPECT_EQ(empty->front().Metadata.FindText("type"), "");
}

TEST(MailgunTest, NormalizeRejects) {
  MailgunNormalizer n("k");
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
    SCOPED_TRACE(body.substr(0, 80));
    auto got = n.Normalize(body);
    EXPECT_FALSE(got);
  }
}

// An EC P-256 or RSA key pair made for the test.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};

  static TestKey EC() { return TestKey{{EVP_EC_gen("P-256"), &EVP_PKEY_free}}; }
  static TestKey RSA() { return TestKey{{EVP_RSA_gen(2048), &EVP_PKEY_free}}; }

  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey.get());
    char* data = nullptr;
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
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return Base64Encode(sig);
  }
};

std::string Relabel(std::string pem, std::string_view label) {
  for (std::string_view old : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    size_t at = pem.find(old);
    pem.replace(at, old.size(), std::string(old.substr(0, old.find(' ') + 1)) + std::string(label));
  }
  return pem;
}

TEST(SendGridTest, VerifySignature) {
  static const TestKey ec = TestKey::EC();
  static const TestKey rsa = TestKey::RSA();
  const std::string pem = ec.PublicPEM();
  const std::string ts = "1700000000";
  const std::string body = R"([{"email":"a@b.example","event":"delivered"}])";
  const std::string sig = ec.Sign(ts + body);
  std::string bare = pem.substr(pem.find('\n') + 1);
  bare = bare.substr(0, bare.find("-----"));
  std::string garbage_pem = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  using Headers = std::vector<http::HeaderField>;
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
  std::vector<http::HeaderField> headers = {{"x-twilio-email-event-webhook-signature", ec.Sign("7" + body)},
                                            {"x-twilio-email-event-webhook-timestamp", "7"}};
  std::atomic<int> ok{0};
  {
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
  EXPECT_EQ(e[0].SMTPResponse, "250 ok");
  EXPECT_EQ(e[0].SendingIP, "192.0.2.1");
  EXPECT_EQ(e[0].TLSStatus, "TLS");
  EXPECT_EQ(e[0].Metadata.FindText("type"), "delivered");
  EXPECT_EQ(e[0].Metadata.FindText("provider"), "sendgrid");
  EXPECT_TRUE(WithinReceipt(e[1].Timestamp, before, after));
  EXPECT_EQ(e[1].SMTPResponse, "bounce: 550 no such user");
  EXPECT_EQ(e[1].TLSStatus, "");
  EXPECT_EQ(e[2].SMTPResponse, "open");
  EXPECT_EQ(e[2].RecipientDomain, "");
  EXPECT_EQ(e[2].Metadata.FindText("type"), "open");
  for (const auto& ev : e) {
    EXPECT_EQ(ev.SenderEmail, "");
    EXPECT_EQ(ev.EnvelopeFrom, "");
    EXPECT_EQ(ev.EventID.size(), 36u);
  }

  auto none = n.Normalize("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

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
  const std::string mail = R"("mail":{"timestamp":"2024-03-01T10:20:30.123Z","source":"news@shop.example",
                              "destination":["x@y.example"]})";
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
    ASSERT_EQ(got->size(), c.domains.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const RawEvent& ev = (*got)[i];
      EXPECT_EQ(ev.RecipientDomain, c.domains[i]);
      EXPECT_EQ(ev.SMTPResponse, c.response);
      EXPECT_EQ(ev.SenderEmail, "news@shop.example");
      EXPECT_EQ(ev.EnvelopeFrom, "news@shop.example");
      EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), "2024-03-01T10:20:30.123Z");
      EXPECT_EQ(ev.Metadata.FindText("type"), c.type);
      EXPECT_EQ(ev.Metadata.FindText("provider"), "ses");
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
  auto got = n.Normalize(R"({"notificationType":"Delivery","mail":{"timestamp":"yesterday"},
      "delivery":{"recipients":["a@b","c@d"]}})");
  Time after = Now();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& ev : *got) EXPECT_TRUE(WithinReceipt(ev.Timestamp, before, after));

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
  for (const std::string& body : bodies) {
    auto got = SESNormalizer().Normalize(body);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("json: "));
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("secret")));
    EXPECT_LE(got.error().Message().size(), 210u);
  }
}

}  // namespace
}  // namespace talvo::webhook
