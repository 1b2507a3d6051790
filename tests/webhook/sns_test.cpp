/*
 * Tests the SNS half of the webhook from the bottom up: the text a signature covers, the reading
 * of envelopes, the URL rules, signature checks with cached certificates, the gate that joins
 * them, the replay guard and the HTTP fetcher. An SnsSigner makes signed envelopes with a matching
 * certificate, and a MapFetcher serves pages by URL and lists what was fetched, so a test can show
 * that a fetch did or did not take place. The replay guard gets its times as arguments, so its
 * expiry is tested without sleeping. One test swaps the process-wide default logger and has to put
 * it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"

#include <thread>

#include "sns_fixture.h"
#include "http/server.h"
#include "webhook/replay_guard.h"
#include "webhook/sns_envelope.h"
#include "webhook/sns_gate.h"
#include "webhook/sns_verifier.h"

namespace talvo::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::kCertURL;
using testing::kTopic;
using testing::MapFetcher;
using testing::SnsSigner;
using Json = nlohmann::json;

// Compares the text to sign byte by byte, since one differing byte would break every signature
// over it. Each key and each value ends in a newline, and the keys stand in byte order, so
// SubscribeURL comes before Timestamp, then Token, TopicArn and Type.
TEST(SnsStringToSignTest, KeysPerTypeInOrder) {
  struct Case {
    std::string name;
    Json envelope;
    std::string want;
  };
  // Type is left out because each case sets it. Signature has to be present for ReadSnsEnvelope to
  // accept the envelope, but nothing in this test verifies it.
  Json base = {{"MessageId", "bar"}, {"TopicArn", "baz"}, {"Message", "foo"}, {"Timestamp", "1435697129"},
               {"SignatureVersion", "1"}, {"Signature", "c2ln"}, {"SigningCertURL", kCertURL}};
  // Works on a copy of base, so the keys one case adds do not show up in the next. A key that base
  // already has would be overwritten.
  auto with = [&base](Json extra) {
    Json e = base;
    e.update(extra);
    return e;
  };
  // Values go in unescaped: the subject "s\nt" takes up two lines. A null Subject drops both its
  // key and its value, while an empty one keeps the key and leaves a blank line after it, so the
  // two must not be treated alike.
  const Case cases[] = {
      // The minimal Notification of AWS's own validator tests.
      {"notification", with({{"Type", "Notification"}}),
       "Message\nfoo\nMessageId\nbar\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n"},
      {"notification with subject", with({{"Type", "Notification"}, {"Subject", "s\nt"}}),
       "Message\nfoo\nMessageId\nbar\nSubject\ns\nt\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n"},
      {"null subject is left out", with({{"Type", "Notification"}, {"Subject", nullptr}}),
       "Message\nfoo\nMessageId\nbar\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n"},
      {"empty subject is signed", with({{"Type", "Notification"}, {"Subject", ""}}),
       "Message\nfoo\nMessageId\nbar\nSubject\n\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n"},
      {"unsigned keys are left out",
       with({{"Type", "Notification"}, {"UnsubscribeURL", "u"}, {"MessageAttributes", {{"a", "b"}}}}),
       "Message\nfoo\nMessageId\nbar\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n"},
      {"subscription confirmation",
       with({{"Type", "SubscriptionConfirmation"}, {"SubscribeURL", "https://s/?x"}, {"Token", "t1"}}),
       "Message\nfoo\nMessageId\nbar\nSubscribeURL\nhttps://s/?x\nTimestamp\n1435697129\nToken\nt1\nTopicArn\nbaz\n"
       "Type\nSubscriptionConfirmation\n"},
      {"unsubscribe confirmation (Token included)",
       with({{"Type", "UnsubscribeConfirmation"}, {"SubscribeURL", "https://s/?x"}, {"Token", "t1"}}),
       "Message\nfoo\nMessageId\nbar\nSubscribeURL\nhttps://s/?x\nTimestamp\n1435697129\nToken\nt1\nTopicArn\nbaz\n"
       "Type\nUnsubscribeConfirmation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt stands for a request without the message type header, so only the Type in the body
    // decides which keys are signed.
    auto e = ReadSnsEnvelope(c.envelope, std::nullopt);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(SnsStringToSign(*e), c.want);
  }
}

// Each case breaks one thing in an envelope that otherwise reads well, so the error can only come
// from that change. The altered fields no longer match the signature, which does not matter here:
// reading an envelope does not verify it.
TEST(SnsEnvelopeTest, MalformedEnvelopes) {
  SnsSigner signer;
  Json good = signer.Envelope("Notification", "{}");
  // Token and SubscribeURL are demanded of a confirmation but not of a Notification, so the cases
  // that remove them have to start from this envelope.
  Json confirm = signer.Envelope("SubscriptionConfirmation", "hi");
  struct Case {
    std::string name;
    Json envelope;
    std::optional<std::string> header;
    std::string want;
  };
  // Takes the envelope by value, so erasing the key leaves good and confirm whole for the other
  // cases. The same holds for set.
  auto without = [](Json e, const char* key) {
    e.erase(key);
    return e;
  };
  auto set = [](Json e, const char* key, Json v) {
    e[key] = std::move(v);
    return e;
  };
  // An empty third member means no header was sent. Only the second case gives one, and there the
  // body is good in itself: the disagreement between header and body is the error.
  const Case cases[] = {
      {"unknown type", set(good, "Type", "Notice"), {}, "sns envelope: unknown Type \"Notice\""},
      {"header differs", good, "SubscriptionConfirmation", "sns envelope: Type \"Notification\" differs"},
      {"no MessageId", without(good, "MessageId"), {}, "sns envelope: missing MessageId"},
      {"no TopicArn", without(good, "TopicArn"), {}, "sns envelope: missing TopicArn"},
      {"no Message", without(good, "Message"), {}, "sns envelope: missing Message"},
      {"no Signature", without(good, "Signature"), {}, "sns envelope: missing Signature"},
      {"no SigningCertURL", without(good, "SigningCertURL"), {}, "sns envelope: missing SigningCertURL"},
      {"confirmation without Token", without(confirm, "Token"), {}, "sns envelope: missing Token"},
      {"confirmation without SubscribeURL", without(confirm, "SubscribeURL"), {},
       "sns envelope: missing SubscribeURL"},
      {"Message not a string", set(good, "Message", Json::object()), {}, "sns envelope: json: cannot read object"},
      {"Subject a number", set(good, "Subject", 5), {}, "sns envelope: json: cannot read Subject"},
      {"not an object", Json::array(), {}, "sns envelope: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSnsEnvelope(c.envelope, c.header);
    ASSERT_FALSE(got);
    // Only the start is compared, so details that follow, such as those on a JSON error, may
    // change without breaking the test.
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
  }
  // The counterpart of the "header differs" case: the same envelope passes once the header agrees
  // with its Type.
  EXPECT_TRUE(ReadSnsEnvelope(good, "Notification"));
}

// The certificate flag adds the .pem rule to the rules on scheme, host, port and user information.
// With the flag off, a SubscribeURL with a query and no .pem path is allowed.
TEST(SnsURLTest, OnlySnsOwnEndpoints) {
  struct Case {
    std::string url;
    bool certificate;
    std::string want;  // "" = allowed; else part of the error
  };
  // The near misses matter most. "/x.pem?y" has a path ending in .pem and "/?a=x.pem" is a URL
  // ending in .pem, yet both are refused: the path must end in .pem with nothing after it. What
  // follows an "@" is the real host, and URL parsers disagree on whether a backslash ends the
  // host, so both forms are refused outright.
  const Case cases[] = {
      {"https://sns.us-east-1.amazonaws.com/SimpleNotificationService-abc.pem", true, ""},
      {"https://sns.cn-north-1.amazonaws.com.cn/SimpleNotificationService-abc.pem", true, ""},
      {"https://sns.us-east-1.amazonaws.com:443/x.pem", true, ""},
      {"https://sns.us-east-1.amazonaws.com/?Action=ConfirmSubscription&Token=t", false, ""},
      {"http://sns.us-east-1.amazonaws.com/x.pem", true, "not https"},
      {"HTTPS://sns.us-east-1.amazonaws.com/x.pem", true, "not https"},
      {"https://sns.us-east-1.amazonaws.com/x.pem.txt", true, "does not end in .pem"},
      {"https://sns.us-east-1.amazonaws.com/x.pem?y", true, "does not end in .pem"},
      {"https://sns.us-east-1.amazonaws.com/?a=x.pem", true, "does not end in .pem"},
      {"https://sns.us-east-1.amazonaws.com", true, "does not end in .pem"},
      {"https://foo.amazonaws.com/x.pem", true, "host is not"},
      {"https://sns.a.amazonaws.com/x.pem", true, "host is not"},
      {"https://sns.us-east-1.amazonaws.com.evil.example/x.pem", true, "host is not"},
      {"https://sns.us_east.amazonaws.com/x.pem", true, "host is not"},
      {"https://s3.amazonaws.com/sns.us-east-1.amazonaws.com/x.pem", true, "host is not"},
      {"https://sns.us-east-1.amazonaws.com@evil.example/x.pem", true, "user information"},
      {"https://evil.example@sns.us-east-1.amazonaws.com/x.pem", true, "user information"},
      {"https://sns.us-east-1.amazonaws.com:8443/x.pem", true, "port other than 443"},
      {"https://sns.us-east-1.amazonaws.com\\@evil.example/x.pem", true, "not a plain URL"},
      {"https://sns.us-east-1.amazonaws.com/x .pem", true, "not a plain URL"},
      {"", true, "not https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = CheckSnsURL(c.url, c.certificate);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // Has to stop the test when the URL was allowed, because there is no error to read in that
      // case.
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    }
  }
  // Errors never show the query (a SubscribeURL's holds the token).
  auto hidden = CheckSnsURL("http://sns.us-east-1.amazonaws.com/?Token=secret", false);
  // The http scheme makes the check fail while the URL still carries a token, which is the
  // situation where a message quoting the whole URL would leak it.
  ASSERT_FALSE(hidden);
  EXPECT_THAT(hidden.error().Message(), Not(HasSubstr("secret")));
}

// Takes envelopes that read well through the verifier, with good and bad signatures and with
// certificate pages of several shapes. The text expected for a failure also tells which stage
// refused it: URL, fetch, certificate, version, decoding or the RSA check.
TEST(SnsVerifierTest, SignaturesAndCertificates) {
  SnsSigner signer;
  SnsSigner other;
  SnsSigner ec(true);
  MapFetcher fetcher;
  fetcher.Serve(kCertURL, signer.CertificatePEM());
  const std::string base = "https://sns.eu-west-1.amazonaws.com/";
  // Every odd certificate page gets a URL of its own. Certificates are cached by URL, so a page
  // put under a URL already used could be hidden by the cached one.
  fetcher.Serve(base + "ec.pem", ec.CertificatePEM());
  fetcher.Serve(base + "junk.pem", "not a certificate");
  fetcher.Serve(base + "wrapped.pem", "hello\n" + signer.CertificatePEM());
  fetcher.Serve(base + "two.pem", signer.CertificatePEM() + other.CertificatePEM());
  // White space around the PEM block is accepted, while the "hello" line in wrapped.pem is not, so
  // the check has to trim before it insists on a single block.
  fetcher.Serve(base + "spaced.pem", "\n  " + signer.CertificatePEM() + "\n\n");
  // One verifier serves all the cases, so the later ones run with the certificate of kCertURL
  // already cached. A cached certificate must not let a bad signature through.
  SnsVerifier verifier(fetcher);

  // Dereferences the result unchecked, so each case needs an envelope that ReadSnsEnvelope
  // accepts. Unreadable ones belong in MalformedEnvelopes.
  auto envelope = [&](Json e) { return *ReadSnsEnvelope(e, std::nullopt); };
  // Changes a field but leaves the old Signature in place. Cases that need the change to be
  // validly signed pass the result through Resign.
  auto tampered = [](Json e, const char* key, std::string value) {
    e[key] = value;
    return e;
  };
  struct Case {
    std::string name;
    Json envelope;
    std::string want;  // "" = verified
  };
  Json v1 = signer.Envelope("Notification", "{\"a\":1}");
  Json v2 = signer.Envelope("Notification", "{\"a\":1}", "m", kTopic, "2");
  // SignatureVersion is not part of the signed text. Relabelling version 1 as 2 still fails
  // because version 1 hashes with SHA-1 and version 2 with SHA-256. The version 3 case is signed
  // anew, and is refused for its version.
  const Case cases[] = {
      {"version 1", v1, ""},
      {"version 2", v2, ""},
      {"subscription confirmation", signer.Envelope("SubscriptionConfirmation", "join"), ""},
      {"unsubscribe confirmation", signer.Envelope("UnsubscribeConfirmation", "leave", "m", kTopic, "2"), ""},
      {"with subject", signer.Resign(tampered(v1, "Subject", "Amazon SES Email Event Notification")), ""},
      {"certificate with white space around", signer.Envelope("Notification", "x", "m", kTopic, "1", base + "spaced.pem"),
       ""},
      {"tampered message", tampered(v1, "Message", "{\"a\":2}"), "invalid RSA signature"},
      {"tampered topic", tampered(v2, "TopicArn", kTopic + "x"), "invalid RSA signature"},
      {"subject added", tampered(v1, "Subject", "s"), "invalid RSA signature"},
      {"version 1 signature claimed as 2", tampered(v1, "SignatureVersion", "2"), "invalid RSA signature"},
      {"version 3", signer.Resign(tampered(v1, "SignatureVersion", "3")), "unsupported SignatureVersion \"3\""},
      {"signed by another key", other.Envelope("Notification", "{\"a\":1}"), "invalid RSA signature"},
      {"signature not base64", tampered(v1, "Signature", "%%%"), "decode signature"},
      {"certificate URL not SNS's", signer.Envelope("Notification", "x", "m", kTopic, "1", "https://evil.example/x.pem"),
       "sns url \"https://evil.example/x.pem\": host is not"},
      {"certificate not found", signer.Envelope("Notification", "x", "m", kTopic, "1", base + "missing.pem"),
       "fetch certificate: GET: status 404"},
      {"certificate does not parse", signer.Envelope("Notification", "x", "m", kTopic, "1", base + "junk.pem"),
       "certificate: not a single PEM certificate"},
      {"text around the certificate", signer.Envelope("Notification", "x", "m", kTopic, "1", base + "wrapped.pem"),
       "certificate: not a single PEM certificate"},
      {"two certificates", signer.Envelope("Notification", "x", "m", kTopic, "1", base + "two.pem"),
       "certificate: not a single PEM certificate"},
      {"EC certificate", ec.Envelope("Notification", "x", "m", kTopic, "1", base + "ec.pem"),
       "certificate: key is not RSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifier.Verify(Context::Background(), envelope(c.envelope));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.want));
    }
  }
}

// Counts fetches to see the cache from outside. With a bound of 4, for example, the totals would
// be 1 after the first URL, 5 after all five, still 5 when the newest is asked for again, and 6
// when the first is.
TEST(SnsVerifierTest, CertificatesAreCachedWithinABound) {
  SnsSigner signer;
  MapFetcher fetcher;
  SnsVerifier verifier(fetcher);
  // Different URLs lead to the same certificate, so each one takes a cache entry of its own: the
  // key is the URL, not the content.
  auto url = [](size_t i) { return fmt::format("https://sns.eu-west-1.amazonaws.com/c{}.pem", i); };
  // The <= serves one page more than the cache can hold, which is what forces an entry out.
  for (size_t i = 0; i <= SnsVerifier::kCacheSize; ++i) fetcher.Serve(url(i), signer.CertificatePEM());
  auto verify = [&](size_t i) {
    auto e = ReadSnsEnvelope(signer.Envelope("Notification", "x", "m", kTopic, "1", url(i)), std::nullopt);
    return bool(verifier.Verify(Context::Background(), *e));
  };
  EXPECT_TRUE(verify(0));
  // The second check of the same URL has to come from the cache, so the count below stays at 1.
  EXPECT_TRUE(verify(0));
  EXPECT_EQ(fetcher.Fetched().size(), 1u);
  for (size_t i = 1; i <= SnsVerifier::kCacheSize; ++i) EXPECT_TRUE(verify(i));
  EXPECT_EQ(fetcher.Fetched().size(), SnsVerifier::kCacheSize + 1);
  // The first was forgotten when the bound was passed; the last is kept.
  EXPECT_TRUE(verify(SnsVerifier::kCacheSize));
  EXPECT_EQ(fetcher.Fetched().size(), SnsVerifier::kCacheSize + 1);
  EXPECT_TRUE(verify(0));
  EXPECT_EQ(fetcher.Fetched().size(), SnsVerifier::kCacheSize + 2);
}

// Follows the gate's order: the topic is compared first, then the signature is verified, and only
// a separate call to Confirm fetches the SubscribeURL. Topic first means that a message for an
// unlisted topic costs no outgoing request.
TEST(SnsGateTest, TopicBeforeSignatureAndConfirmationFetch) {
  SnsSigner signer;
  MapFetcher fetcher;
  fetcher.Serve(kCertURL, signer.CertificatePEM());
  // The gate owns its fetcher, so it gets a forwarding one, and the test keeps the MapFetcher to
  // look at afterwards.
  SnsGate gate(std::make_unique<testing::ForwardingFetcher>(fetcher), {kTopic});
  EXPECT_TRUE(gate.HasTopics());

  // Signed correctly, so only the topic can be the reason for refusal. The listed topic is a
  // prefix of this one, which shows that the whole ARN has to match.
  auto foreign = gate.Check(Context::Background(), {}, signer.Envelope("Notification", "x", "m", kTopic + "-other"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, 403);
  EXPECT_EQ(foreign.error().label, "forbidden_topic");
  EXPECT_TRUE(fetcher.Fetched().empty());  // no certificate fetched for it

  // The topic is listed but the message was changed after signing, so this one passes the topic
  // check and fails with 401 instead of 403.
  Json forged = signer.Envelope("Notification", "x");
  forged["Message"] = "y";
  auto refused = gate.Check(Context::Background(), {}, forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 401);

  Json confirm = signer.Envelope("SubscriptionConfirmation", "join");
  const std::vector<http::HeaderField> header = {{"X-Amz-Sns-Message-Type", "SubscriptionConfirmation"}};
  auto ok = gate.Check(Context::Background(), header, confirm);
  ASSERT_TRUE(ok);
  // The confirmation's fetch fails here (nothing served): the error keeps the token out.
  auto failed = gate.Confirm(Context::Background(), *ok);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), Not(HasSubstr("tok-secret")));
  fetcher.Serve(confirm["SubscribeURL"], "<ConfirmSubscriptionResponse/>");
  // The same checked envelope can be confirmed again after a failed fetch, without a second Check.
  EXPECT_TRUE(gate.Confirm(Context::Background(), *ok));
  EXPECT_EQ(fetcher.Fetched().back(), confirm["SubscribeURL"].get<std::string>());

  // A SubscribeURL off SNS's hosts is never fetched.
  Json evil = confirm;
  evil["SubscribeURL"] = "https://evil.example/?Action=ConfirmSubscription";
  // Signed anew, so Check accepts it and the refusal has to come from Confirm. A valid signature
  // alone does not make its URL fetchable.
  auto evil_checked = gate.Check(Context::Background(), {}, signer.Resign(evil));
  ASSERT_TRUE(evil_checked);
  // Earlier steps have already fetched pages, so the count is compared with this one and not with
  // zero.
  size_t before = fetcher.Fetched().size();
  EXPECT_FALSE(gate.Confirm(Context::Background(), *evil_checked));
  EXPECT_EQ(fetcher.Fetched().size(), before);
}

// Keeps the warn records written while it lives.
class WarnCapture : public log::Logger {
 public:
  // Remembers the logger in force at construction, so it has to be built before SetDefault
  // installs it. Otherwise previous_ would point to the capture itself.
  WarnCapture() : previous_(log::Default()) {}
  bool Enabled(log::Level level) const override { return level >= log::Level::kWarn; }
  // Flattens a record into one line: the message, then " key=value" for each string field, so "m"
  // with setting "x" becomes "m setting=x". Fields of other types are skipped. The lock lets
  // several threads log at once.
  void Write(log::Level, std::string_view msg, std::span<const log::Field> fields) override {
    std::lock_guard lock(mu_);
    std::string line(msg);
    for (const auto& f : fields) {
      if (const auto* text = std::get_if<std::string>(&f.value)) line += " " + f.key + "=" + *text;
    }
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Holding a shared pointer keeps the replaced logger alive until the test installs it again.
  std::shared_ptr<log::Logger> previous_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SnsGateTest, WithoutTopicsNothingIsTakenAndEachUnlistedTopicIsLoggedOnce) {
  SnsSigner signer;
  MapFetcher fetcher;
  fetcher.Serve(kCertURL, signer.CertificatePEM());
  auto capture = std::make_shared<WarnCapture>();
  log::SetDefault(capture);
  {
    SnsGate gate(std::make_unique<testing::ForwardingFetcher>(fetcher), {});
    EXPECT_FALSE(gate.HasTopics());
    // Three refused confirmations but only two topics: the repeat of kTopic must not add a second
    // line to the log.
    for (const std::string& topic : {kTopic, kTopic, kTopic + "-2"}) {
      auto confirm = gate.Check(Context::Background(), {}, signer.Envelope("SubscriptionConfirmation", "join", "c", topic));
      ASSERT_FALSE(confirm);
      EXPECT_EQ(confirm.error().code, 403);
    }
    auto notification = gate.Check(Context::Background(), {}, signer.Envelope("Notification", "x", "m", kTopic + "-3"));
    ASSERT_FALSE(notification);
    EXPECT_EQ(notification.error().code, 403);
  }
  // Put back before the checks on the lines, since a failing ASSERT_EQ returns from the test at
  // once.
  log::SetDefault(capture->previous_);
  EXPECT_TRUE(fetcher.Fetched().empty());
  // One line per confirmed-for topic, naming the setting to add; none for
  // the notification.
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("SNS subscription not confirmed"));
  // The closing quote and bracket are part of the match. kTopic is also the start of the second
  // topic, so without them the second line would match as well.
  EXPECT_THAT(lines[0], HasSubstr("setting=sns_topic_arns: [\"" + kTopic + "\"]"));
  EXPECT_THAT(lines[1], HasSubstr("setting=sns_topic_arns: [\"" + kTopic + "-2\"]"));
}

// An id goes from reserved to either committed, with a time until which it is kept, or released,
// which forgets it at once. The bound of 100 is far above the two ids used, so nothing here is
// pushed out for lack of room.
TEST(ReplayGuardTest, ReserveCommitReleaseAndExpiry) {
  ReplayGuard guard(100);
  auto t0 = ReplayGuard::Clock::now();
  using R = ReplayGuard::Reservation;
  EXPECT_EQ(guard.Reserve("a", t0), R::kReserved);
  EXPECT_EQ(guard.Reserve("a", t0), R::kReplay);  // in flight
  guard.Release("a");
  EXPECT_EQ(guard.Reserve("a", t0), R::kReserved);  // a failed request is taken again
  guard.Commit("a", t0 + 10s);
  EXPECT_EQ(guard.Reserve("a", t0 + 9s), R::kReplay);
  // The end time itself no longer counts as kept: committed until t0 + 10s, the id is a replay at
  // 9s and free at exactly 10s.
  EXPECT_EQ(guard.Reserve("a", t0 + 10s), R::kReserved);  // expired
  EXPECT_EQ(guard.Reserve("b", t0), R::kReserved);
  EXPECT_EQ(guard.Size(), 2u);
}

// Walks a guard of three entries through eviction. Committed ids may be dropped early to make
// room, but ids in flight may not, so a guard full of those answers kBusy instead of growing.
TEST(ReplayGuardTest, BoundedWhateverTheRate) {
  ReplayGuard guard(3);
  auto t0 = ReplayGuard::Clock::now();
  using R = ReplayGuard::Reservation;
  for (std::string id : {"a", "b", "c"}) {
    ASSERT_EQ(guard.Reserve(id, t0), R::kReserved);
  }
  // Commits "c" first but with the later expiry, so the eviction below only picks "a" if it goes
  // by expiry time and not by order of commit. "b" stays in flight throughout.
  guard.Commit("c", t0 + 30s);
  guard.Commit("a", t0 + 10s);
  // Full: the next reservation forgets the committed one that expires first.
  EXPECT_EQ(guard.Reserve("d", t0), R::kReserved);
  EXPECT_EQ(guard.Size(), 3u);
  guard.Release("d");
  EXPECT_EQ(guard.Reserve("a", t0), R::kReserved);  // forgotten early
  EXPECT_EQ(guard.Reserve("c", t0), R::kReplay);    // still kept
  // Full of requests in flight ("b", "a" reserved, "c" committed -> evicted next).
  EXPECT_EQ(guard.Reserve("e", t0), R::kReserved);
  // "b", "a" and "e" are now all in flight. Forgetting one would let a copy of its request through
  // while the first is still being handled.
  EXPECT_EQ(guard.Reserve("f", t0), R::kBusy);
}

// Runs the real fetcher against a server on loopback. Plain http is accepted here, so the fetcher
// does not apply the rules of CheckSnsURL itself: whoever calls it has to check the URL first.
TEST(HttpSnsFetcherTest, AnswersAreBoundedAndErrorsKeepTheQueryOut) {
  http::Router router;
  router.Handle("GET", "/cert.pem", [](const http::ServerRequest&) {
    return http::ServerResponse::Text(200, "-----BEGIN CERTIFICATE-----");
  });
  // One byte over the limit, the smallest answer that has to be refused.
  router.Handle("GET", "/big.pem", [](const http::ServerRequest&) {
    return http::ServerResponse::Text(200, std::string(kMaxSnsAnswerBytes + 1, 'x'));
  });
  auto server = http::Server::Listen({.addr = "127.0.0.1:0"}, std::move(router));
  ASSERT_TRUE(server) << server.error().Message();
  auto fetcher = NewHttpSnsFetcher({});
  ASSERT_TRUE(fetcher) << fetcher.error().Message();
  std::string base = fmt::format("http://127.0.0.1:{}", (*server)->Port());

  auto ok = (*fetcher)->Get(Context::Background(), base + "/cert.pem");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "-----BEGIN CERTIFICATE-----");
  auto big = (*fetcher)->Get(Context::Background(), base + "/big.pem");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("too large"));
  // Two ways to fail: the first path gets an error status from the running server, the second
  // starts with a port and becomes a URL where no server is expected. Either error could quote the
  // URL, so both are checked for the token.
  for (std::string path : {"/missing?Token=secret-token", ":1/?Token=secret-token"}) {
    SCOPED_TRACE(path);
    std::string url = path.starts_with(":") ? "http://127.0.0.1" + path : base + path;
    auto failed = (*fetcher)->Get(Context::Background(), url);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr("secret-token")));
  }
}

}  // namespace
}  // namespace talvo::webhook
