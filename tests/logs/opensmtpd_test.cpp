/*
 * Feeds syslog lines to an OpenSMTPD log parser and checks the delivery events that come out. The
 * parser is stateful: a connection line supplies the source address, a later envelope line stores
 * it with the sender under the evpid, and the delivery line joins that entry with its own fields
 * to make the event. Line order within one parser therefore matters, and each test builds its own
 * so that no entry leaks between cases. Expiry and fallback times run on clocks passed to the
 * constructor, which keeps those tests free of real waiting.
 */
#include "logs/opensmtpd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// As Unix seconds this is 2023-11-14T22:13:20Z, apart from the May 2024 stamps used in the
// line-time cases, so an event carrying it can only have got it from the injected clock.
const Time kFallback = FromUnix(1'700'000'000);

// Goes through the one parser in order, so entries stored by an earlier line, or by an earlier
// call with the same parser, are visible to later lines. Events from all lines are joined in that
// order, and lines that only update state add nothing.
std::vector<RawEvent> Feed(openSMTPDParser& parser, const std::vector<std::string>& lines) {
  std::vector<RawEvent> events;
  for (const std::string& line : lines) {
    for (RawEvent& ev : parser.parseLine(line)) events.push_back(std::move(ev));
  }
  return events;
}

// The trailing space matters: tests append the message text directly. All lines built on this
// prefix share one session token, so envelopes are told apart by evpid alone.
const std::string kPrefix = "May 14 08:00:00 mail smtpd[1]: 0123456789abcdef ";

TEST(OpenSMTPDParserTest, ConnectionEnvelopeAndDeliveryMakeOneEvent) {
  openSMTPDParser parser;
  auto events = Feed(parser, {
      kPrefix + "smtp connected address=192.0.2.5 host=c.example.org",
      kPrefix + "smtp envelope evpid=e1 from=<s@example.com>",
      kPrefix + "smtp envelope evpid=e1 to=<r@example.net>",
      kPrefix + "mta delivery evpid=e1 from=<> to=<r@example.net> result=Ok stat=250 2.0.0 queued",
  });
  ASSERT_EQ(events.size(), 1u);
  const RawEvent& ev = events[0];
  // The delivery line has from=<>, so the sender has to come from the stored envelope entry.
  EXPECT_EQ(ev.SenderEmail, "s@example.com");
  EXPECT_EQ(ev.EnvelopeFrom, "s@example.com");
  EXPECT_EQ(ev.SendingIP, "192.0.2.5");
  EXPECT_EQ(ev.RecipientDomain, "example.net");
  EXPECT_EQ(ev.SMTPResponse, "250 2.0.0 queued");
  // The whole map is compared, so an extra key fails too. The relay key is expected even though
  // the delivery line has no relay= field.
  const MetadataMap want = {{"collector", "opensmtpd"},
                            {"delivery_status", "sent"},
                            {"envelope_id", "e1"},
                            {"relay", ""}};
  EXPECT_EQ(ev.Metadata, want);
  // Syslog time: no year and no zone in the line, reported in UTC.
  EXPECT_EQ(ev.Timestamp.offset_seconds, 0);
  // Only the connection's pseudo-entry is left.
  EXPECT_EQ(parser.envelopeCount(), 1u);
}

TEST(OpenSMTPDParserTest, DeliveryLineVariants) {
  struct Case {
    std::string name;
    std::string delivery;  // after "mta delivery evpid=e1 "
    std::string status, response, sender, source, relay;
  };
  // Envelope e1 was stored with sender s@example.com and source 192.0.2.5.
  const std::vector<Case> cases = {
      {"quoted values", R"(from=<> to=<r@example.net> rcpt=<-> source="192.0.2.10" relay="mx.example.net [203.0.113.25]" delay=1s result="Ok" stat="250 2.0.0 Ok: queued")",
       "sent", "250 2.0.0 Ok: queued", "s@example.com", "192.0.2.10", "mx.example.net [203.0.113.25]"},
      {"quoted source, bare relay", R"(from=<> to=<r@example.net> source="192.0.2.11" relay=mx.example.net result=Ok stat=250 Ok)",
       "sent", "250 Ok", "s@example.com", "192.0.2.11", "mx.example.net"},
      {"bare values", "from=<a@example.com> to=<r@example.net> source=192.0.2.9 relay=mx.example.net delay=1s result=OK stat=250 Ok ",
       "sent", "250 Ok", "a@example.com", "192.0.2.9", "mx.example.net"},
      {"temporary failure", "from=<> to=<r@example.net> result=TempFail stat=421 Try later",
       "bounced", "421 Try later", "s@example.com", "192.0.2.5", ""},
      {"permanent failure", R"(from=<> to=<r@example.net> result="PermFail" stat="550 5.1.1 User unknown")",
       "bounced", "550 5.1.1 User unknown", "s@example.com", "192.0.2.5", ""},
      {"stat with inner quotes", R"(from=<> to=<r@example.net> result="Ok" stat="250 "queued" ok")",
       "sent", R"(250 "queued" ok)", "s@example.com", "192.0.2.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parser per row is needed because the delivery consumes envelope e1.
    openSMTPDParser parser;
    auto events = Feed(parser, {
        kPrefix + "smtp connected address=192.0.2.5 host=c.example.org",
        kPrefix + "smtp envelope evpid=e1 from=<s@example.com> to=<r@example.net>",
        kPrefix + "mta delivery evpid=e1 " + c.delivery,
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Metadata.FindText("delivery_status"), c.status);
    EXPECT_EQ(events[0].SMTPResponse, c.response);
    EXPECT_EQ(events[0].SenderEmail, c.sender);
    EXPECT_EQ(events[0].SendingIP, c.source);
    EXPECT_EQ(events[0].Metadata.FindText("relay"), c.relay);
  }
}

TEST(OpenSMTPDParserTest, CorrelationRules) {
  openSMTPDParser parser;
  auto events = Feed(parser, {
      kPrefix + "smtp connected address=192.0.2.1",
      kPrefix + "smtp connected address=192.0.2.2",
      // A line with from= and to= records only the sender.
      kPrefix + "smtp envelope evpid=e1 from=<s@example.com> to=<r@example.net>",
      kPrefix + "mta delivery evpid=e1 from=<> to=<r@example.net> result=Ok stat=250 ok",
      // Second delivery of the same envelope: the entry is gone.
      kPrefix + "mta delivery evpid=e1 from=<> to=<r@example.net> result=Ok stat=250 ok",
      // An envelope never seen: the line's own values only.
      kPrefix + "mta delivery evpid=e9 from=<x@example.org> to=<r@example.net> result=Ok stat=250 ok",
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].SendingIP, "192.0.2.2");  // the latest connection
  EXPECT_EQ(events[0].SenderEmail, "s@example.com");
  // The connection entry still exists here, yet no address appears: a delivery gets its source
  // through the envelope entry, not straight from the latest connection.
  EXPECT_EQ(events[1].SenderEmail, "");
  EXPECT_EQ(events[1].SendingIP, "");
  EXPECT_EQ(events[2].SenderEmail, "x@example.org");
  EXPECT_EQ(events[2].SendingIP, "");
}

TEST(OpenSMTPDParserTest, ExpiryIncludesTheLatestConnection) {
  // The parser's clock reads this variable by reference, so advancing it below ages the entries
  // without sleeping. It must outlive the parser, and is declared first for that reason.
  SteadyTime now{};
  openSMTPDParser parser([&] { return now; });
  Feed(parser, {kPrefix + "smtp connected address=192.0.2.1",
                kPrefix + "smtp envelope evpid=e1 from=<s@example.com>"});
  // One entry for e1 and one pseudo-entry for the connection; both were stamped at time zero.
  EXPECT_EQ(parser.envelopeCount(), 2u);
  now += 5min;
  parser.expireOld(5min);
  // An age exactly equal to the limit is kept. One second more, 5min 1s against 5min, removes both
  // entries.
  EXPECT_EQ(parser.envelopeCount(), 2u);
  now += 1s;
  parser.expireOld(5min);
  EXPECT_EQ(parser.envelopeCount(), 0u);
  // An envelope created after the connection expired gets no source address.
  auto events = Feed(parser, {
      kPrefix + "smtp envelope evpid=e2 from=<s@example.com>",
      kPrefix + "mta delivery evpid=e2 from=<> to=<r@example.net> result=Ok stat=250 ok"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SendingIP, "");
}

TEST(OpenSMTPDParserTest, LineTimes) {
  // The first argument, the steady clock for expiry, is left null; the second supplies the time
  // for lines whose stamp can't be parsed.
  openSMTPDParser parser(nullptr, [] { return kFallback; });
  const std::string rest = " mail smtpd[1]: x mta delivery evpid=e1 from=<> to=<r@x> result=Ok stat=ok";
  struct Case {
    std::string stamp;
    std::string want;  // "" = fallback
  };
  const std::vector<Case> cases = {
      {"2024-05-14T08:00:00.481532+02:00", "2024-05-14T08:00:00.481532+02:00"},
      {"2024-05-14T08:00:00Z", "2024-05-14T08:00:00Z"},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    auto events = parser.parseLine(c.stamp + rest);
    // A bad stamp must not cost the delivery: "garbage" still yields one event, only with the
    // fallback time.
    ASSERT_EQ(events.size(), 1u) << c.stamp;
    // Comparing formatted text also checks the offset and the fraction: +02:00 must survive rather
    // than being converted to UTC, and .481532 must keep all six digits.
    EXPECT_EQ(FormatRFC3339Nano(events[0].Timestamp),
              c.want.empty() ? FormatRFC3339Nano(kFallback) : c.want);
  }
}

TEST(OpenSMTPDParserTest, FixtureLog) {
  std::ifstream in(TALVO_FIXTURES_DIR "/opensmtpd/maillog");
  // Stops here when the fixture can't be opened; otherwise the failure would show up as a puzzling
  // count of zero events.
  ASSERT_TRUE(in.good());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  openSMTPDParser parser;
  auto events = Feed(parser, lines);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].SenderEmail, "alice@example.com");
  EXPECT_EQ(events[0].SendingIP, "192.0.2.5");
  EXPECT_EQ(events[0].SMTPResponse, "250 2.0.0 Ok: queued as 4TqB1x");
  EXPECT_EQ(events[0].Metadata.FindText("delivery_status"), "sent");
  // This line and the +02:00 one below come from the same log, so the offset is taken per line and
  // not fixed once per file.
  EXPECT_EQ(FormatRFC3339Nano(events[0].Timestamp), "2024-05-14T08:00:02Z");
  EXPECT_EQ(events[1].SendingIP, "192.0.2.10");  // the quotes of source= are stripped
  EXPECT_EQ(events[1].Metadata.FindText("delivery_status"), "bounced");
  EXPECT_EQ(events[1].RecipientDomain, "example.org");
  EXPECT_EQ(FormatRFC3339Nano(events[1].Timestamp), "2024-05-14T08:00:03+02:00");
  EXPECT_EQ(events[2].SenderEmail, "dave@example.com");
  EXPECT_EQ(events[2].SMTPResponse,
            "550 5.1.1 <gone@example.com>: Recipient address rejected: User unknown");
}

// Repeats the parser's own field markers until each line reaches at least 1 MiB, so that a search
// restarting at every marker would take quadratic time. Results are not checked; the test passes
// by finishing.
TEST(OpenSMTPDParserTest, HugeAdversarialLinesFinish) {
  openSMTPDParser parser;
  std::vector<std::string> lines;
  for (const std::string& unit : {std::string(" result=x"), std::string(" stat=result="),
                                  std::string("mta delivery evpid=a from=<> to=<> "),
                                  std::string("smtp envelope evpid=")}) {
    std::string line = kPrefix + "mta delivery evpid=e1 from=<> to=<r@x> ";
    while (line.size() < (1u << 20)) line += unit;
    // Moving leaves the local string unspecified, which is fine since every round builds a new
    // one.
    lines.push_back(std::move(line));
  }
  for (const std::string& line : lines) parser.parseLine(line);
  SUCCEED();
}

// The factory itself refuses the settings, before any Start, and the message names both the
// collector type and the setting.
TEST(OpenSMTPDFactoryTest, LogPathIsRequired) {
  auto collector = registry::New("opensmtpd", {{"log_path", ""}});
  ASSERT_FALSE(collector.has_value());
  EXPECT_EQ(collector.error().Message(), "opensmtpd collector: log_path is required");
}

}  // namespace
}  // namespace talvo::logs
