#include "logs/exim.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include <string>
#include <vector>

#include "logs/cpanel.h"
#include "registry/registry.h"
#include "logs/run_collector.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fixed wall clock for lines whose time can't be read.
const Time kFallback = FromUnix(1'700'000'000);

struct ExpectedEvent {
  std::string messageID;
  std::string status;
  std::string domain;
  std::string response;
  std::string sender;
  std::string helo;
  std::string ip;
  int64_t size;
  std::string tls;
  std::string dkim;
  std::string auth;
  std::string time;
  std::string protocol;
  std::string localUser = "";
};

void ExpectEvent(const RawEvent& ev, const ExpectedEvent& want) {
  SCOPED_TRACE(want.messageID + " " + want.domain + " " + want.status);
  EXPECT_EQ(ev.Metadata.FindText("message_id"), want.messageID);
  EXPECT_EQ(ev.Metadata.FindText("delivery_status"), want.status);
  EXPECT_EQ(ev.Metadata.FindText("collector"), "exim");
  EXPECT_EQ(ev.Metadata.FindText("protocol"), want.protocol);
  if (want.localUser.empty()) {
    EXPECT_EQ(ev.Metadata.Find("local_user"), nullptr);
    EXPECT_EQ(ev.Metadata.size(), 4u);
  } else {
    EXPECT_EQ(ev.Metadata.FindText("local_user"), want.localUser);
    EXPECT_EQ(ev.Metadata.size(), 5u);
  }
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
  EXPECT_EQ(ev.QueueTimeMs, 0);
  EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), want.time);
  EXPECT_TRUE(ev.EventID.empty());
}

TEST(EximParserTest, FixtureLogYieldsOneEventPerDeliveryOfARecordedMessage) {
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
  const std::vector<ExpectedEvent> want = {
      // Three recipients of one message: each keeps the arrival's fields.
      {"1rhXyZ-000Abc-5D", "sent", "example.net", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:01Z", "esmtpsa"},
      {"1rhXyZ-000Abc-5D", "sent", "example.org", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:01Z", "esmtpsa"},
      {"1rhXyZ-000Abc-5D", "sent", "example.org", "250 OK", "alice@example.com", "mail.example.org",
       "198.51.100.7", 2048, tls13, "", "dovecot_plain", "2024-03-05T10:00:02Z", "esmtpsa"},
      // "H=name (helo) [ip]": recorded with the H= value as HELO name.
      {"1rhY0A-000Bcd-7E", "bounced", "example.com", bounce, "<>", "bounce.example.net",
       "198.51.100.20", 5120, "TLS1.2:ECDHE-RSA-AES256-GCM-SHA384:256", "d", "",
       "2024-03-05T10:01:01Z", "esmtps"},
      // "H=(helo) [ip]": the parentheses stay; deferral then retry.
      {"1rhY1B-000Cde-8F", "deferred", "example.net", greylist, "newsletter@example.com", "(laptop)",
       "198.51.100.33", 880, "", "", "login", "2024-03-05T10:02:01Z", "esmtpa"},
      {"1rhY1B-000Cde-8F", "sent", "example.net", "250 OK", "newsletter@example.com", "(laptop)",
       "198.51.100.33", 880, "", "", "login", "2024-03-05T10:03:30Z", "esmtpa"},
      // Submitted locally (a cron job as root): no host, the local user.
      {"1rhY2C-000Def-9G", "sent", "example.org", "250 OK", "root@example.com", "", "", 400, "", "", "",
       "2024-03-05T10:04:00Z", "local", "root"},
      // Exim 4.97 and later: a 23-character message ID.
      {"1rhY3D-0000000AbCd-1aBc", "sent", "example.net", "250 OK", "long@example.com", "mail.example.org",
       "198.51.100.7", 1000, "", "", "", "2024-03-05T10:05:01Z", "esmtps"},
  };
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectEvent(events[i], want[i]);
  // Every message of the log ended with "Completed" or was never recorded,
  // but the last one, still queued.
  EXPECT_EQ(parser.messageCount(), 1u);
}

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
      {"local submission", "<= s@example.com U=www P=local S=14", true, "", "", 14},
      {"H= without an address", "<= s@example.com H=a.example.org P=esmtp S=15", true, "", "", 15},
      {"no size", "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp", false, "", "", 0},
      {"size not a number", "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp S=x", false, "",
       "", 0},
      {"size beyond 64 bits",
       "<= s@example.com H=a.example.org [192.0.2.1] P=esmtp S=99999999999999999999", true,
       "a.example.org", "192.0.2.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eximParser parser;
    EXPECT_TRUE(parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA " + c.arrival).empty());
    auto events = parser.parseLine(
        "2024-03-05 10:00:01 1aaaaa-000000-AA => r@example.net R=lookup T=smtp H=mx [203.0.113.9]");
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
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
      // unknown message, no F=
      "2024-03-05 10:00:01 1bbbbb-000000-BB => r@example.net R=lookup T=smtp H=mx [192.0.2.9]",
      // message IDs of other shapes (7 or 12 characters in the middle)
      "2024-03-05 10:00:01 1aaaaa-0000000-AA => r@example.net R=lookup T=smtp H=mx [192.0.2.9]",
      "2024-03-05 10:00:01 1aaaaa-000000000000-AAAA => r@example.net R=lookup T=smtp H=mx [192.0.2.9]",
      // no message ID at all
      "2024-03-05 10:00:01 => r@example.net R=lookup T=smtp H=mx [192.0.2.9]",
      // "**" without ": " after the recipient
      "2024-03-05 10:00:01 1aaaaa-000000-AA ** r@example.net",
  };
  eximParser parser;
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= s@example.com H=h [192.0.2.1] P=e S=1");
  for (const std::string& line : lines) EXPECT_TRUE(parser.parseLine(line).empty()) << line;
  EXPECT_EQ(parser.messageCount(), 1u);
}

TEST(EximParserTest, DeliveredLineAlwaysReports250OK) {
  eximParser parser;
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= s@example.com H=h [192.0.2.1] P=e S=1");
  auto events = parser.parseLine(
      "2024-03-05 10:00:01 1aaaaa-000000-AA => r R=lookup T=smtp H=mx [192.0.2.9] C=\"250 2.0.0 queued as X\"");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SMTPResponse, "250 OK");
  EXPECT_EQ(events[0].RecipientDomain, "");  // recipient without "@"
}

TEST(EximParserTest, RepeatedArrivalReplacesTheEntry) {
  eximParser parser;
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= b@example.com H=h [192.0.2.2] P=e S=2");
  auto events = parser.parseLine("2024-03-05 10:00:01 1aaaaa-000000-AA => r@x R=l T=t H=m [192.0.2.9]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "b@example.com");
  EXPECT_EQ(events[0].MessageSize, 2);
}

TEST(EximParserTest, ExpiryCountsFromStoringAndKeepsAnEntryExactlyMaxAgeOld) {
  SteadyTime now{};
  eximParser parser([&] { return now; });
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  now += 5min;
  parser.expireOld(5min);
  EXPECT_EQ(parser.messageCount(), 1u);
  // A deferral and its retry within the window both find the entry.
  EXPECT_EQ(parser.parseLine("2024-03-05 10:05:00 1aaaaa-000000-AA == r@x R=l T=remote_smtp defer (-44): x").size(), 1u);
  now += 1ns;
  parser.expireOld(5min);
  EXPECT_EQ(parser.messageCount(), 0u);
  EXPECT_TRUE(parser.parseLine("2024-03-05 10:06:01 1aaaaa-000000-AA => r@x R=l T=t H=m [192.0.2.9]").empty());
}

TEST(EximTimestampTest, ReadsLeadingDateAndTimeAsUTC) {
  struct Case {
    std::string line;
    std::string want;  // "" = the fallback time
  };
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
    EXPECT_EQ(FormatRFC3339Nano(got), c.want.empty() ? FormatRFC3339Nano(kFallback) : c.want)
        << c.line;
  }
}

TEST(EximParserTest, UnreadableLineTimeBecomesTheCurrentTime) {
  eximParser parser(nullptr, [] { return kFallback; });
  parser.parseLine("2024-03-05 10:00:00 1aaaaa-000000-AA <= a@example.com H=h [192.0.2.1] P=e S=1");
  auto events = parser.parseLine("bad time 1aaaaa-000000-AA => r@x R=l T=t H=m [192.0.2.9]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Timestamp, kFallback);
}

TEST(CPanelTest, ExtractAccount) {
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
    auto collector = registry::New(type, {{"start_from_end", "true"}});
    ASSERT_FALSE(collector.has_value());
    EXPECT_EQ(collector.error().Message(), std::string(type) + " collector: log_path is required");
    auto ok = registry::New(type, {{"log_path", "/nonexistent/mainlog"}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->Name(), type);
  }
}

// Repeats `unit` up to about 1 MiB after `head`.
std::string HugeLine(const std::string& head, const std::string& unit) {
  std::string line = head;
  while (line.size() < (1u << 20)) line += unit;
  return line;
}

// Long lines are read whole: fields past the first 8 KiB of an arrival line
// are found, and a long failure text reaches the event uncut.
TEST(EximParserTest, LongLinesAreMatchedWhole) {
  eximParser parser;
  const std::string id = "2024-03-05 10:00:00 1aaaaa-000000-AA ";
  const std::string padding(9000, 'u');
  parser.parseLine(id + "<= s@example.com H=h [192.0.2.1] U=" + padding + " P=esmtp S=42");
  ASSERT_EQ(parser.messageCount(), 1u);
  const std::string text = "550 5.1.1 " + std::string(12000, 'x') + " end";
  auto failed = parser.parseLine(id + "** r@example.net R=dnslookup T=remote_smtp: " + text);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].SMTPResponse, text);
  EXPECT_EQ(failed[0].MessageSize, 42);
  auto deferred = parser.parseLine(id + "== r@example.net R=dnslookup T=remote_smtp defer (-44): " + text);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].SMTPResponse, text);
}

TEST(EximParserTest, HugeAdversarialLinesFinish) {
  eximParser parser;
  const std::string id = "2024-03-05 10:00:00 1aaaaa-000000-AA ";
  parser.parseLine(id + "<= s@example.com H=h [192.0.2.1] P=e S=1");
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
  for (const std::string& line : lines) parser.parseLine(line);
  // The stored message is still there: none of the lines above completed it.
  EXPECT_EQ(parser.messageCount(), 1u);
}

// Only mail leaving the server makes events; the rest counts as skipped local.
TEST(EximParserTest, OutboundRule) {
  struct Case {
    std::string name;
    std::string delivery;  // after the message ID
    bool event;
    bool skippedLocal;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"remote SMTP", "=> a@gmail.com R=dnslookup T=remote_smtp H=gmail-smtp-in.l.google.com [142.250.1.26] "
       "X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes C=\"250 2.0.0 OK\"", true, false, "sent"},
      {"further address of the same transaction", "-> b@gmail.com R=dnslookup T=remote_smtp "
       "H=gmail-smtp-in.l.google.com [142.250.1.26]", true, false, "sent"},
      {"forwarded from a local mailbox", "=> outside@gmail.com <acct1@shop.example> R=dnslookup T=remote_smtp "
       "H=gmail-smtp-in.l.google.com [142.250.1.26] C=\"250 OK\"", true, false, "sent"},
      {"Dovecot delivery", "=> acct1 <acct1@shop.example> R=virtual_user T=dovecot_virtual_delivery "
       "C=\"250 2.0.0 <acct1@shop.example> Saved\"", false, true, ""},
      {"local mailbox", "=> dave <dave@host.example> R=local_user T=mail_spool", false, true, ""},
      {"pipe", "=> |/usr/local/bin/filter <acct1@shop.example> R=pipe_router T=address_pipe", false, true, ""},
      {"LMTP socket", "=> acct1@shop.example R=dovecot T=dovecot_lmtp H=/run/dovecot/lmtp", false, true, ""},
      {"content filter on loopback", "=> a@gmail.com R=amavis T=amavis_smtp H=127.0.0.1 [127.0.0.1]:10024 "
       "C=\"250 2.0.0 Ok, id=1\"", false, true, ""},
      {"loopback smarthost", "=> a@gmail.com R=smarthost T=remote_smtp_smarthost H=localhost [::1]", false, true,
       ""},
      {"remote bounce", "** gone@example.com R=dnslookup T=remote_smtp H=mx.example.com [203.0.113.40]: SMTP "
       "error from remote mail server after RCPT TO:<gone@example.com>: 550 5.1.1 User unknown", true, false,
       "bounced"},
      {"unroutable domain", "** y@no-such-domain-zz.example: Unrouteable address", true, false, "bounced"},
      {"MX pointing nowhere", "** y@bad-mx.example R=dnslookup: all relevant MX records point to non-existent "
       "hosts", true, false, "bounced"},
      {"dead MX", "== z@dead.example R=dnslookup T=remote_smtp defer (110): Connection timed out", true, false,
       "deferred"},
      {"retry time", "== z@dead.example R=dnslookup T=dkim_remote_smtp defer (-53): retry time not reached for "
       "any host for 'dead.example'", true, false, "deferred"},
      {"full local mailbox", "== acct1@shop.example R=virtual_user T=dovecot_virtual_delivery defer (-22): "
       "mailbox is full", false, true, ""},
      {"failing local pipe", "** |/bin/false <acct1@shop.example> R=pipe_router T=address_pipe: Child process of "
       "address_pipe transport returned 1", false, true, ""},
      {"LMTP failure", "** acct1@shop.example R=dovecot T=dovecot_lmtp: LMTP error after end of data: 552 quota",
       false, true, ""},
      {"suppressed (-N)", "*> a@gmail.com R=dnslookup T=remote_smtp H=mx [142.250.1.26]", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eximParser parser;
    parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct1@shop.example H=x [198.51.100.1] P=esmtpa S=9");
    auto events = parser.parseLine("2026-12-18 10:00:01 1tNxAb-0001Ab-Cd " + c.delivery);
    EXPECT_EQ(parser.skippedLocal(), c.skippedLocal ? 1u : 0u);
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (!c.event) continue;
    EXPECT_EQ(events[0].Metadata.FindText("delivery_status"), c.status);
    EXPECT_EQ(events[0].SenderEmail, "acct1@shop.example");
  }
}

// Mail sent by scripts and cron jobs, and Exim's own bounces: arrivals
// without H=, with both message ID shapes.
TEST(EximParserTest, LocalSubmissionsAreRecorded) {
  eximParser parser;
  std::vector<RawEvent> events;
  for (const char* line : {
           "2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct1@shop.example U=acct1 P=local S=1234 T=\"Hello\" for "
           "a@gmail.com b@yahoo.com",
           "2026-12-18 10:00:01 1tNxAb-0001Ab-Cd => a@gmail.com R=dnslookup T=remote_smtp H=mx.gmail.com "
           "[142.250.1.26] C=\"250 OK\"",
           "2026-12-18 10:00:01 1tNxAb-0001Ab-Cd ** b@yahoo.com R=dnslookup T=remote_smtp H=mx.yahoo.com "
           "[98.136.96.1]: SMTP error from remote mail server after RCPT TO:<b@yahoo.com>: 554 delivery error",
           "2026-12-18 10:00:01 1tNxAc-00000000Ab1-Cd3x <= <> R=1tNxAb-0001Ab-Cd U=mailnull P=local S=2345 "
           "T=\"Mail delivery failed: returning message to sender\" for acct1@shop.example",
           "2026-12-18 10:00:02 1tNxAc-00000000Ab1-Cd3x => acct1 <acct1@shop.example> R=virtual_user "
           "T=dovecot_virtual_delivery",
           "2026-12-18 10:00:03 1tNxAd-00000000Ab2-Cd3y <= <> R=1tNxZz-0001Zz-Zz U=mailnull P=local S=100 for "
           "x@example.net",
           "2026-12-18 10:00:04 1tNxAd-00000000Ab2-Cd3y == x@example.net R=dnslookup T=remote_smtp defer (111): "
           "Connection refused",
           "2026-12-18 10:00:05 1tNxAe-00000000Ab3-Cd3z <= cron@host.example U=root P=local-esmtp S=99 for "
           "ops@example.org",
           "2026-12-18 10:00:05 1tNxAe-00000000Ab3-Cd3z => ops@example.org R=dnslookup T=remote_smtp "
           "H=mx.example.org [203.0.113.30]",
       }) {
    for (RawEvent& ev : parser.parseLine(line)) events.push_back(std::move(ev));
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].SenderEmail, "acct1@shop.example");
  EXPECT_EQ(events[0].MessageSize, 1234);
  EXPECT_EQ(events[0].SendingIP, "");
  EXPECT_EQ(events[0].HeloName, "");
  EXPECT_EQ(events[0].Metadata, (MetadataMap{{"collector", "exim"}, {"delivery_status", "sent"},
                                             {"local_user", "acct1"}, {"message_id", "1tNxAb-0001Ab-Cd"},
                                             {"protocol", "local"}}));
  EXPECT_EQ(events[1].Metadata.FindText("delivery_status"), "bounced");
  EXPECT_EQ(events[1].Metadata.FindText("local_user"), "acct1");
  // The bounce of another message, to an outside sender.
  EXPECT_EQ(events[2].SenderEmail, "<>");
  EXPECT_EQ(events[2].Metadata.FindText("local_user"), "mailnull");
  EXPECT_EQ(events[2].Metadata.FindText("message_id"), "1tNxAd-00000000Ab2-Cd3y");
  EXPECT_EQ(events[2].SMTPResponse, "Connection refused");
  EXPECT_EQ(events[3].Metadata.FindText("protocol"), "local-esmtp");
  EXPECT_EQ(events[3].Metadata.FindText("local_user"), "root");
}

// +sender_on_delivery: a delivery of a message whose arrival is unknown still
// makes an event, from the F= sender and the H= host.
TEST(EximParserTest, SenderOnDeliveryWithoutArrival) {
  eximParser parser;
  auto events = parser.parseLine(
      "2026-12-18 10:15:00 [4802] 1tNxAb-00000000Ab1-Cd3x => a@gmail.com F=<acct1@shop.example> "
      "P=<acct1@shop.example> R=dkim_lookuphost T=dkim_remote_smtp S=1290 H=gmail-smtp-in.l.google.com "
      "[142.250.1.26] X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes C=\"250 2.0.0 OK\" QT=15m DT=1s");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "acct1@shop.example");
  EXPECT_EQ(events[0].EnvelopeFrom, "acct1@shop.example");
  EXPECT_EQ(events[0].SendingIP, "142.250.1.26");
  EXPECT_EQ(events[0].RecipientDomain, "gmail.com");
  EXPECT_EQ(events[0].MessageSize, 0);
  EXPECT_EQ(events[0].Metadata, (MetadataMap{{"collector", "exim"}, {"delivery_status", "sent"},
                                             {"message_id", "1tNxAb-00000000Ab1-Cd3x"},
                                             {"remote_host", "gmail-smtp-in.l.google.com"}}));
  // A null sender, a deferral without a host, a local delivery: no host, no event.
  events = parser.parseLine("2026-12-18 10:15:01 1tNxAc-00000000Ab1-Cd3x == x@dead.example F=<> "
                            "R=dnslookup T=remote_smtp defer (110): Connection timed out");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "<>");
  EXPECT_EQ(events[0].SendingIP, "");
  EXPECT_EQ(events[0].Metadata.Find("remote_host"), nullptr);
  EXPECT_TRUE(parser.parseLine("2026-12-18 10:15:02 1tNxAd-00000000Ab1-Cd3x => acct1 <acct1@shop.example> "
                               "F=<x@example.net> R=virtual_user T=dovecot_virtual_delivery")
                  .empty());
  // F= in the reply text is not the sender.
  EXPECT_TRUE(parser.parseLine("2026-12-18 10:15:03 1tNxAe-00000000Ab1-Cd3x ** y@example.net R=dnslookup "
                               "T=remote_smtp H=mx [203.0.113.5]: 550 rejected F=<spoof@x>")
                  .empty());
}

// A deferred message keeps its entry through retries minutes to days later,
// until "Completed" or the maximum message age; a full table drops the
// oldest entry.
TEST(EximParserTest, EntriesLiveUntilCompletedOrTheMaximumAgeWithinTheCap) {
  SteadyTime now{};
  eximParser parser([&] { return now; }, nullptr, ParserOptions{.limits = {.maxAge = 5 * 24h, .maxEntries = 3}});
  const std::string arrival = " <= acct1@shop.example H=x [198.51.100.1] P=esmtpa A=dovecot_plain:acct1 S=9";
  const std::string deferral = " == z@dead.example R=dnslookup T=remote_smtp defer (110): Connection timed out";
  parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-Cd" + arrival);
  for (Duration wait : {Duration(15min), Duration(1h), Duration(6h), Duration(4 * 24h)}) {
    now += wait;
    parser.expireOld(5 * 24h);
    auto events = parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-Cd" + deferral);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].AuthMethod, "dovecot_plain");
  }
  auto bounce = parser.parseLine("2026-12-22 17:15:00 1tNxAb-0001Ab-Cd ** z@dead.example R=dnslookup "
                                 "T=remote_smtp: retry timeout exceeded");
  ASSERT_EQ(bounce.size(), 1u);
  EXPECT_EQ(bounce[0].SenderEmail, "acct1@shop.example");
  parser.parseLine("2026-12-22 17:15:00 1tNxAb-0001Ab-Cd Completed");
  EXPECT_EQ(parser.messageCount(), 0u);

  // Never completed: gone just past the maximum age.
  parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-Ce" + arrival);
  now += 5 * 24h;
  parser.expireOld(5 * 24h);
  EXPECT_EQ(parser.messageCount(), 1u);
  now += 1ns;
  parser.expireOld(5 * 24h);
  EXPECT_EQ(parser.messageCount(), 0u);

  // Four arrivals in a table of three: the oldest goes, counted.
  for (const char* id : {"1tNxAb-0001Ab-C1", "1tNxAb-0001Ab-C2", "1tNxAb-0001Ab-C3", "1tNxAb-0001Ab-C4"}) {
    now += 1s;
    parser.parseLine(std::string("2026-12-18 10:00:00 ") + id + arrival);
  }
  EXPECT_EQ(parser.messageCount(), 3u);
  EXPECT_EQ(parser.dropped(), 1u);
  EXPECT_TRUE(parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-C1" + deferral).empty());
  EXPECT_EQ(parser.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-C2" + deferral).size(), 1u);
}

// cPanel: the account and the script directory of locally submitted mail.
TEST(CPanelTest, LocalSubmissionsNameTheAccountAndScriptDirectory) {
  const std::string kArgs = " 3 args: /usr/sbin/sendmail -t -i";
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // the last is the arrival of 1tNxAb-0001Ab-Cd
    std::string account;             // "" = no cpanel_account
    std::string scriptDir;
  };
  const std::vector<Case> cases = {
      {"by pid",
       {"2026-12-18 10:00:00 [4711] cwd=/home/acct1/public_html/wp-content/plugins/x" + kArgs,
        "2026-12-18 10:00:01 [4711] 1tNxAb-0001Ab-Cd <= acct1@shop.example U=acct1 P=local S=1"},
       "acct1", "/home/acct1/public_html/wp-content/plugins/x"},
      {"by pid, other processes' lines between",
       {"2026-12-18 10:00:00 [4711] cwd=/home/acct1/public_html/contact" + kArgs,
        "2026-12-18 10:00:00 [4712] cwd=/home/acct2/public_html" + kArgs,
        "2026-12-18 10:00:00 [4712] 1tNxZz-0001Ab-Cd <= acct2@other.example U=acct2 P=local S=1",
        "2026-12-18 10:00:01 [4711] 1tNxAb-0001Ab-Cd <= acct1@shop.example U=nobody P=local S=1"},
       "acct1", "/home/acct1/public_html/contact"},
      {"another process's cwd= line is never used",
       {"2026-12-18 10:00:00 [4712] cwd=/home/acct2/public_html" + kArgs,
        "2026-12-18 10:00:00 [4711] 1tNxAb-0001Ab-Cd <= x@shop.example U=nobody P=local S=1"},
       "", ""},
      {"adjacent, same second, no pid",
       {"2026-12-18 10:00:00 cwd=/home2/acct3/public_html/shop dir" + kArgs,
        "2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct3@shop.example U=acct3 P=local S=1"},
       "acct3", "/home2/acct3/public_html/shop dir"},
      {"not adjacent",
       {"2026-12-18 10:00:00 cwd=/home/acct1/public_html" + kArgs,
        "2026-12-18 10:00:00 1tNxZz-0001Ab-Cd Completed",
        "2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= x@shop.example U=nobody P=local S=1"},
       "", ""},
      {"another second",
       {"2026-12-18 10:00:00 cwd=/home/acct1/public_html" + kArgs,
        "2026-12-18 10:00:01 1tNxAb-0001Ab-Cd <= x@shop.example U=nobody P=local S=1"},
       "", ""},
      {"a hosting account submitting from another's directory",
       {"2026-12-18 10:00:00 cwd=/home/acct1/public_html" + kArgs,
        "2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= x@shop.example U=acct9 P=local S=1"},
       "acct9", ""},
      {"no cwd= line: the hosting account of U=",
       {"2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct4@shop.example U=acct4 P=local S=1"}, "acct4", ""},
      {"no cwd= line, a system user", {"2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= <> R=1tNxZz-0001Ab-Cd "
                                       "U=mailnull P=local S=1"}, "", ""},
      {"queue runner's directory",
       {"2026-12-18 10:00:00 [99] cwd=/var/spool/exim 4 args: /usr/sbin/exim -v -Mc 1tNxZz-0001Ab-Cd",
        "2026-12-18 10:00:00 [99] 1tNxAb-0001Ab-Cd <= <> R=1tNxZz-0001Ab-Cd U=mailnull P=local S=1"},
       "", ""},
      {"odd bytes in U=", {"2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= x@shop.example U=ac\xff\x01t P=local S=1"}, "",
       ""},
      {"odd bytes in the account",
       {"2026-12-18 10:00:00 [7] cwd=/home/ac\xff" "ct/x" + kArgs,
        "2026-12-18 10:00:00 [7] 1tNxAb-0001Ab-Cd <= x@shop.example U=nobody P=local S=1"},
       "", ""},
      {"over SMTP: no account from the process",
       {"2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct1@shop.example H=localhost [127.0.0.1] P=esmtpa "
        "A=dovecot_login:acct1@shop.example S=1"},
       "", ""},
  };
  auto hosting = [](std::string_view user) { return user != "nobody" && user != "mailnull" && IsHostingAccount(user); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eximParser parser(nullptr, nullptr, ParserOptions{.cpanel = true}, hosting);
    for (const std::string& line : c.lines) parser.parseLine(line);
    auto events = parser.parseLine("2026-12-18 10:00:02 1tNxAb-0001Ab-Cd => a@gmail.com R=dkim_lookuphost "
                                   "T=dkim_remote_smtp H=mx.gmail.com [142.250.1.26]");
    ASSERT_EQ(events.size(), 1u);
    const MetadataMap& md = events[0].Metadata;
    if (c.account.empty()) {
      EXPECT_EQ(md.Find("cpanel_account"), nullptr);
    } else {
      EXPECT_EQ(md.FindText("cpanel_account"), c.account);
    }
    if (c.scriptDir.empty()) {
      EXPECT_EQ(md.Find("script_dir"), nullptr);
    } else {
      EXPECT_EQ(md.FindText("script_dir"), c.scriptDir);
    }
  }
  // The plain Exim collector's parser adds neither.
  eximParser plain;
  plain.parseLine("2026-12-18 10:00:00 cwd=/home/acct1/public_html" + kArgs);
  plain.parseLine("2026-12-18 10:00:00 1tNxAb-0001Ab-Cd <= acct1@shop.example U=acct1 P=local S=1");
  auto events = plain.parseLine("2026-12-18 10:00:02 1tNxAb-0001Ab-Cd => a@gmail.com R=d T=remote_smtp H=m [142.250.1.26]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metadata.Find("cpanel_account"), nullptr);
  EXPECT_EQ(events[0].Metadata.Find("script_dir"), nullptr);
}

TEST(CPanelTest, HostingAccounts) {
  const std::string tooLong(40, 'a');
  for (std::string_view user : {std::string_view("root"), std::string_view("nobody"), std::string_view("mailnull"),
                                std::string_view("exim"), std::string_view("Debian-exim"),
                                std::string_view("cpanelphpmyadmin"), std::string_view("cpses_ab1"),
                                std::string_view(""), std::string_view("a b"), std::string_view("-x"),
                                std::string_view(tooLong)}) {
    EXPECT_FALSE(IsHostingAccount(user)) << user;
  }
  EXPECT_TRUE(IsHostingAccount("no-such-user-zz1"));
}

// Held entries keep the new fields and their age across a restart.
TEST(EximParserTest, HeldEntriesKeepLocalFieldsAndAge) {
  SteadyTime now{};
  eximParser parser([&] { return now; }, nullptr, ParserOptions{.cpanel = true},
                    [](std::string_view u) { return u == "acct1"; });
  parser.parseLine("2026-12-18 10:00:00 [5] cwd=/home/acct1/public_html 3 args: /usr/sbin/sendmail -t -i");
  parser.parseLine("2026-12-18 10:00:00 [5] 1tNxAb-00000000Ab1-Cd3x <= acct1@shop.example U=acct1 P=local S=7");
  now += 2h;
  std::string doc;
  json::Writer w(doc);
  ASSERT_TRUE(parser.saveHeld(w));
  SteadyTime later = now + 24h;
  eximParser restored([&] { return later; }, nullptr, ParserOptions{.cpanel = true});
  ASSERT_EQ(restored.loadHeld(nlohmann::json::parse(doc)), 1u);
  auto events = restored.parseLine("2026-12-19 10:00:00 1tNxAb-00000000Ab1-Cd3x => a@gmail.com R=d T=remote_smtp "
                                   "H=m [142.250.1.26]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metadata, (MetadataMap{{"collector", "exim"}, {"cpanel_account", "acct1"},
                                             {"delivery_status", "sent"}, {"local_user", "acct1"},
                                             {"message_id", "1tNxAb-00000000Ab1-Cd3x"}, {"protocol", "local"},
                                             {"script_dir", "/home/acct1/public_html"}}));
  // Two hours old when saved: gone when that plus the rest of the maximum age has passed.
  later += 5 * 24h - 2h;
  restored.expireOld(5 * 24h);
  EXPECT_EQ(restored.messageCount(), 1u);
  later += 1s;
  restored.expireOld(5 * 24h);
  EXPECT_EQ(restored.messageCount(), 0u);
}

}  // namespace
}  // namespace talvo::logs
