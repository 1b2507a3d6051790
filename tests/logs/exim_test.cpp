/*
 * Exercises the Exim parser, which stores a message from its arrival line ("<=") and builds an
 * event from a later delivery line ("=>", "==" or "**") with the same message ID. The same parser
 * object must see the arrival first: sender, HELO name, address and size come from the stored
 * entry, while status, domain, reply and time come from the delivery line. An entry goes away on a
 * "Completed" line or through expireOld, and messageCount shows what is still stored. Further
 * tests cover the timestamp reader, the cPanel account extraction and the creation of both
 * collectors through the registry.
 */
#include "logs/exim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "logs/cpanel.h"
#include "registry/registry.h"
#include "logs/run_collector.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened fails the test but still returns an empty list. EXPECT is used
// because gtest's ASSERT macros only work in functions returning void.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fixed wall clock for lines whose time can't be read.
const Time kFallback = FromUnix(1'700'000'000);

// Rows are filled by position and nearly all fields are strings, so two swapped values, such as
// helo and ip, still compile and only show up as a failed comparison.
struct ExpectedEvent {
  std::string messageID;
  std::string status;
  std::string domain;
  std::string response;
  // Compared with both SenderEmail and EnvelopeFrom. A bounce message has "<>" here, not an empty
  // text.
  std::string sender;
  std::string helo;
  std::string ip;
  int64_t size;
  std::string tls;
  std::string dkim;
  std::string auth;
  std::string time;
};

void ExpectEvent(const RawEvent& ev, const ExpectedEvent& want) {
  // Names the row in failure output. The message ID alone would not do, since one message can have
  // several deliveries.
  SCOPED_TRACE(want.messageID + " " + want.domain + " " + want.status);
  EXPECT_EQ(ev.Metadata.FindText("message_id"), want.messageID);
  EXPECT_EQ(ev.Metadata.FindText("delivery_status"), want.status);
  EXPECT_EQ(ev.Metadata.FindText("collector"), "exim");
  // Exactly the three keys above: an additional metadata key on a plain Exim event fails here even
  // if its value is right.
  EXPECT_EQ(ev.Metadata.size(), 3u);
  EXPECT_EQ(ev.RecipientDomain, want.domain);
  EXPECT_EQ(ev.SMTPResponse, want.response);
  EXPECT_EQ(ev.SenderEmail, want.sender);
  EXPECT_EQ(ev.EnvelopeFrom, want.sender);
  EXPECT_EQ(ev.HeloName, want.helo);
  EXPECT_EQ(ev.SendingIP, want.ip);
  EXPECT_EQ(ev.MessageSize, want.size);
  EXPECT_EQ(ev.TLSStatus, want.tls);
  EXPECT_EQ(ev.DKIMStatus, want.dkim);
  EXPECT_EQ(ev.AuthMethod, want.auth);
  // The parser leaves queue time at zero and the event ID empty, so neither can be relied on in
  // its output.
  EXPECT_EQ(ev.QueueTimeMs, 0);
  EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), want.time);
  EXPECT_TRUE(ev.EventID.empty());
}

TEST(EximParserTest, FixtureLogYieldsOneEventPerDeliveryOfARecordedMessage) {
  // One parser for the whole log, because a delivery line can only be completed from an arrival
  // line the same object has read.
  eximParser parser;
  std::vector<RawEvent> events;
  for (const std::string& line : ReadLines(TALVO_FIXTURES_DIR "/exim/mainlog")) {
    for (RawEvent& ev : parser.parseLine(line)) events.push_back(std::move(ev));
  }
  const std::string tls13 = "TLS1.3:TLS_AES_256_GCM_SHA384:256";
  const std::string bounce =
      "SMTP error from remote mail server after RCPT TO:<nobody@example.com>: 550 5.1.1 "
      "<nobody@example.com>: Recipient address rejected: User unknown";
  const std::string greylist =
      "SMTP error from remote mail server after RCPT TO:<later@example.net>: 451 4.7.1 "
      "Greylisted, please try again in 5 minutes";
  // In the order of the log's delivery lines, since events are compared with rows by index.
  const std::vector<ExpectedEvent> want = {
      // Three recipients of one message: each keeps the arrival's fields.
      {"1rhXyZ-000Abc-5D", "sent", "example.net", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:01Z"},
      {"1rhXyZ-000Abc-5D", "sent", "example.org", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:01Z"},
      {"1rhXyZ-000Abc-5D", "sent", "example.org", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:02Z"},
      // "H=name (helo) [ip]": recorded with the H= value as HELO name.
      {"1rhY0A-000Bcd-7E", "bounced", "example.com", bounce, "<>", "bounce.example.net",
       "198.51.100.20", 5120, "TLS1.2:ECDHE-RSA-AES256-GCM-SHA384:256", "d", "",
       "2024-03-05T10:01:01Z"},
      // "H=(helo) [ip]": the parentheses stay; deferral then retry.
      {"1rhY1B-000Cde-8F", "deferred", "example.net", greylist, "newsletter@example.com", "(laptop)",
       "198.51.100.33", 880, "", "", "login", "2024-03-05T10:02:01Z"},
      {"1rhY1B-000Cde-8F", "sent", "example.net", "250 OK", "newsletter@example.com", "(laptop)",
       "198.51.100.33", 880, "", "", "login", "2024-03-05T10:03:30Z"},
      // The long ids of Exim 4.97 and later.
      {"1rhY3D-0000000AbCd-1aBc", "sent", "example.net", "250 OK", "long@example.com", "mail.example.org",
       "198.51.100.7", 1000, "", "", "", "2024-03-05T10:05:01Z"},
  };
  // Stops the test on a count mismatch, which keeps the loop below from indexing past the end of
  // events.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectEvent(events[i], want[i]);
  // Every message of the log ended with "Completed" or was never recorded,
  // but the long-id one, whose "Completed" line the log lacks.
  EXPECT_EQ(parser.messageCount(), 1u);
}

// Whether an arrival was recorded is seen from outside: a delivery line for the same ID follows,
// and it yields one event if the entry exists and none otherwise.
TEST(EximParserTest, ArrivalForms) {
  struct Case {
    std::string name;
    std::string arrival;
    bool recorded;
    std::string helo;
    std::string ip;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"name and address", "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp S=10", true,
       "a.example.org", "192.0.2.1", 10},
      {"name, helo and address",
       "<= s@example.com H=a.example.org (helo.example.org) [192.0.2.1]:4000 P=esmtp S=11", true,
       "a.example.org", "192.0.2.1", 11},
      {"helo only", "<= s@example.com H=(helo) [192.0.2.1] P=esmtp S=12", true, "(helo)",
       "192.0.2.1", 12},
      {"ipv6 address", "<= s@example.com H=a.example.org [2001:db8::1] P=esmtp S=13", true,
       "a.example.org", "2001:db8::1", 13},
      {"local submission", "<= s@example.com U=www P=local S=14", false, "", "", 0},
      {"no size", "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp", false, "", "", 0},
      {"size not a number", "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp S=x", false, "",
       "", 0},
      {"size beyond 64 bits",
       "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp S=99999999999999999999", true,
       "a.example.org", "192.0.2.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, as all use the same ID. With a shared one, the local submission
    // case would find the entry left by the IPv6 case and yield an event with size 13.
    eximParser parser;
    EXPECT_TRUE(parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA " + c.arrival).empty());
    auto events = parser.parseLine(
        "2024-03-05 10:00:01 1aaaaa-000000-AA => r@example.net R=lookup T=smtp");
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
    // There is no event to look at for an unrecorded arrival, so events[0] would be out of range.
    if (!c.recorded) continue;
    EXPECT_EQ(events[0].HeloName, c.helo);
    EXPECT_EQ(events[0].SendingIP, c.ip);
    EXPECT_EQ(events[0].MessageSize, c.size);
  }
}

TEST(EximParserTest, DeliveryLinesThatYieldNothing) {
  const std::vector<std::string> lines = {
      // no R= and T= after the recipient
      "2024-03-05 10:00:01 1aaaaa-000000-AA => r@example.net H=mx [192.0.2.9]",
      // unknown message
      "2024-03-05 10:00:01 1bbbbb-000000-BB => r@example.net R=lookup T=smtp",
      // message ID of another shape (long second part)
      "2024-03-05 10:00:01 1aaaaa-0000000-AA => r@example.net R=lookup T=smtp",
      // no message ID at all
      "2024-03-05 10:00:01 => r@example.net R=lookup T=smtp",
      // "**" without ": " after the recipient
      "2024-03-05 10:00:01 1aaaaa-000000-AA ** r@example.net",
  };
  eximParser parser;
  // Stores the message that several of the lines name, so those lines yield nothing because of
  // their form and not because the message is unknown.
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= s@example.com H=h [192.0.2.1] P=e S=1");
  for (const std::string& line : lines) EXPECT_TRUE(parser.parseLine(line).empty()) << line;
  // The rejected lines neither remove the stored entry nor add one for the unknown ID.
  EXPECT_EQ(parser.messageCount(), 1u);
}

TEST(EximParserTest, DeliveredLineAlwaysReports250OK) {
  eximParser parser;
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= s@example.com H=h [192.0.2.1] P=e S=1");
  // The server's own reply in C= does not reach the event; a "=>" line gives the fixed text
  // instead.
  auto events = parser.parseLine(
      "2024-03-05 10:00:01 1aaaaa-000000-AA => r R=lookup T=smtp C=\"250 2.0.0 queued as X\"");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SMTPResponse, "250 OK");
  EXPECT_EQ(events[0].RecipientDomain, "");  // recipient without "@"
}

TEST(EximParserTest, RepeatedArrivalReplacesTheEntry) {
  eximParser parser;
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= b@example.com H=h [192.0.2.2] P=e S=2");
  // One event with the second arrival's sender and size shows that the first entry was
  // overwritten, not kept beside the new one.
  auto events = parser.parseLine("2024-03-05 10:00:01 1aaaaa-000000-AA => r@x R=l T=t");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "b@example.com");
  EXPECT_EQ(events[0].MessageSize, 2);
}

TEST(EximParserTest, ExpiryCountsFromStoringAndKeepsAnEntryExactlyMaxAgeOld) {
  SteadyTime now{};
  // Age is measured on this injected steady clock, captured by reference so the test can move it.
  // The times written in the log lines play no part in expiry.
  eximParser parser([&] { return now; });
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  now += 5min;
  parser.expireOld(5min);
  EXPECT_EQ(parser.messageCount(), 1u);
  // A deferral and its retry within the window both find the entry.
  EXPECT_EQ(parser.parseLine("2024-03-05 10:05:00 1aaaaa-000000-AA == r@x R=l T=t defer (-44): x").size(), 1u);
  // The entry is now 5 minutes and 1 nanosecond old, just over the limit. Had the deferral above
  // restarted its age, it would be only 1 nanosecond old and would survive this call.
  now += 1ns;
  parser.expireOld(5min);
  EXPECT_EQ(parser.messageCount(), 0u);
  EXPECT_TRUE(parser.parseLine("2024-03-05 10:06:01 1aaaaa-000000-AA => r@x R=l T=t").empty());
}

TEST(EximTimestampTest, ReadsLeadingDateAndTimeAsUTC) {
  struct Case {
    std::string line;
    std::string want;  // "" = the fallback time
  };
  // Spaces may separate date and time, but a tab may not. Fractions are dropped, and an offset is
  // ignored, not applied: "10:00:00 +0100" stays 10:00:00Z and does not become 09:00:00Z. Calendar
  // dates are checked, so 29 February passes in 2024 and fails in 2023. Years 1551 and 9999 fall
  // back although they are well formed.
  const std::vector<Case> cases = {
      {"2024-03-05 10:00:00 1aaaaa-000000-AA Completed", "2024-03-05T10:00:00Z"},
      {"2024-03-05   23:59:59 x", "2024-03-05T23:59:59Z"},
      {"2024-02-29 12:00:00.123 x", "2024-02-29T12:00:00Z"},
      {"2024-03-05 10:00:00 +0100 x", "2024-03-05T10:00:00Z"},
      {"2024-03-05\t10:00:00 x", ""},
      {"2023-02-29 12:00:00 x", ""},
      {"2024-13-01 12:00:00 x", ""},
      {"2024-03-05 24:00:00 x", ""},
      {"2024-03-05 10:60:00 x", ""},
      {"1551-03-05 10:00:00 x", ""},
      {"9999-12-31 23:59:59 x", ""},
      {"Mar  5 10:00:00 host exim[1]: x", ""},
      {" 2024-03-05 10:00:00 x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Time got = parseEximTimestamp(c.line, kFallback);
    // The fallback formats as 2023-11-14T22:13:20Z, which no case expects as a parsed time, so the
    // two outcomes can't be confused.
    EXPECT_EQ(FormatRFC3339Nano(got), c.want.empty() ? FormatRFC3339Nano(kFallback) : c.want)
        << c.line;
  }
}

TEST(EximParserTest, UnreadableLineTimeBecomesTheCurrentTime) {
  // The second argument supplies the wall clock used for unreadable times; the steady clock for
  // expiry is left as nullptr.
  eximParser parser(nullptr, [] { return kFallback; });
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  // Two words stand where date and time belong, so the ID is still found and only the timestamp is
  // replaced.
  auto events = parser.parseLine("bad time 1aaaaa-000000-AA => r@x R=l T=t");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Timestamp, kFallback);
}

TEST(CPanelTest, ExtractAccount) {
  // The account ends at the next slash, space, tab or end of line: "cwd=/home/acct5 3 args:" gives
  // "acct5". A directory outside /home/ gives an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x cwd=/home/acct1/public_html y", "acct1"},
      {"x Cwd: /home/acct2", "acct2"},
      {"x Cwd:/home/acct3/mail", "acct3"},
      {"x cwd=/home/acct4", "acct4"},
      {"x cwd=/home/acct5 3 args: /usr/sbin/sendmail -t", "acct5"},
      {"x cwd=/home/acct6\tz", "acct6"},
      // the text after "cwd=/home/" starts with a separator: all of it
      {"x cwd=/home//weird path", "/weird path"},
      {"x cwd=/var/www/html", ""},
      {"x Cwd: /root", ""},
      {"no mark at all", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(extractCPanelAccount(line), want) << line;
}

TEST(CPanelTest, CollectorRelabelsEventsAndAddsTheAccountOfTheDeliveryLine) {
  struct Want {
    std::string domain, status, account;
  };
  const std::vector<Want> want = {
      {"example.net", "sent", "acct1"},
      {"example.com", "bounced", "acct2"},
      {"example.net", "deferred", ""},
      {"example.org", "sent", ""},
  };
  std::vector<RawEvent> events =
      RunCollector("cpanel", TALVO_FIXTURES_DIR "/cpanel/exim_mainlog", want.size());
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Metadata.FindText("collector"), "cpanel");
    EXPECT_EQ(events[i].RecipientDomain, want[i].domain);
    EXPECT_EQ(events[i].Metadata.FindText("delivery_status"), want[i].status);
    // Without an account the key must be missing altogether, not present with an empty value,
    // hence Find and nullptr here.
    if (want[i].account.empty()) {
      EXPECT_EQ(events[i].Metadata.Find("cpanel_account"), nullptr);
    } else {
      EXPECT_EQ(events[i].Metadata.FindText("cpanel_account"), want[i].account);
    }
  }
  // The deferral's reply is the text after the first ": " following the recipient.
  EXPECT_EQ(events[2].SMTPResponse, "Connection timed out");
  // Submitted through localhost with a HELO name: recorded.
  EXPECT_EQ(events[0].SendingIP, "127.0.0.1");
  EXPECT_EQ(events[0].HeloName, "localhost");
}

TEST(EximFactoryTest, LogPathIsRequired) {
  for (const char* type : {"exim", "cpanel"}) {
    // Another option is set, so the error is about the missing log_path and not about an empty
    // configuration.
    auto collector = registry::New(type, {{"start_from_end", "true"}});
    ASSERT_FALSE(collector.has_value());
    EXPECT_EQ(collector.error().Message(), std::string(type) + " collector: log_path is required");
    // Creating a collector succeeds for a path that does not exist, so a missing log file is not
    // reported at this point.
    auto ok = registry::New(type, {{"log_path", "/nonexistent/mainlog"}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->Name(), type);
  }
}

// Repeats `unit` up to about 1 MiB after `head`.
std::string HugeLine(const std::string& head, const std::string& unit) {
  // Whole units are appended, so the result has at least 1,048,576 bytes and overshoots by less
  // than one unit. The unit must not be empty, or the loop would not end.
  std::string line = head;
  while (line.size() < (1u << 20)) line += unit;
  return line;
}

// Long lines are read whole: fields past the first 8 KiB of an arrival line
// are found, and a long failure text reaches the event uncut.
TEST(EximParserTest, LongLinesAreMatchedWhole) {
  eximParser parser;
  const std::string id = "2024-03-05 10:00:00 1aaaaa-000000-AA ";
  // 9000 bytes are more than 8 KiB (8192), which puts P= and S=42 beyond that mark.
  const std::string padding(9000, 'u');
  parser.parseLine(id + "<= s@example.com H=h [192.0.2.1] U=" + padding + " P=esmtp S=42");
  ASSERT_EQ(parser.messageCount(), 1u);
  // Contains no ": " of its own, so the reply starts after the separator that precedes it in both
  // lines below.
  const std::string text = "550 5.1.1 " + std::string(12000, 'x') + " end";
  auto failed = parser.parseLine(id + "** r@example.net R=dnslookup T=remote_smtp: " + text);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].SMTPResponse, text);
  EXPECT_EQ(failed[0].MessageSize, 42);
  // Uses the same entry again: a "**" line reports a failure but does not drop the message.
  auto deferred = parser.parseLine(id + "== r@example.net R=dnslookup T=remote_smtp defer (-44): " + text);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].SMTPResponse, text);
}

TEST(EximParserTest, HugeAdversarialLinesFinish) {
  eximParser parser;
  const std::string id = "2024-03-05 10:00:00 1aaaaa-000000-AA ";
  parser.parseLine(id + "<= s@example.com H=h [192.0.2.1] P=e S=1");
  // The units repeat beginnings of fields and IDs, giving very many near matches. "H=" alone
  // offers about 524,000 starting points in 1 MiB, so a matcher that scanned the rest of the line
  // from each one would need quadratic time.
  const std::vector<std::string> lines = {
      HugeLine(id + "<= s ", "H=x ( [ P= S= "),
      HugeLine(id + "<= s ", "H=x ["),
      HugeLine(id + "<= s ", "H="),
      HugeLine(id, "<= a <= b H=c "),
      HugeLine(id + "=> r ", "R=x T"),
      HugeLine(id + "=> r ", "R="),
      HugeLine(id + "** ", "r"),
      HugeLine(id + "<= s H=h [192.0.2.1] ", "P="),
      HugeLine(id + "** r ", ":"),
      HugeLine(id + "== r ", "x"),
      HugeLine("", " 1aaaaa-000000-A"),
      HugeLine(id + "<= s H=h [192.0.2.1] P=e S=1 ", "X=y DKIM: A= "),
  };
  // Only finishing matters, so returned events are ignored. A line that does record an arrival
  // replaces the entry under the same ID, which leaves the count at 1.
  for (const std::string& line : lines) parser.parseLine(line);
  // The stored message is still there: none of the lines above completed it.
  EXPECT_EQ(parser.messageCount(), 1u);
}

}  // namespace
}  // namespace talvo::logs
