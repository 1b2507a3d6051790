/*
 * Feeds Postfix log lines to the parser and checks the delivery events that come back. Lines with
 * the same queue ID build up one entry holding sender, size, authentication and the like, and a
 * delivery line combines that entry with its own recipient, relay and reply. The entry ends with a
 * "removed" line, by age, or when the table is full. Tests learn what an entry holds by feeding a
 * further delivery line and reading its event. Two clocks are set by hand: the wall clock supplies
 * the year that syslog times lack, the steady clock gives entries their age. The last tests cover
 * the regex search limit and a complete collector run over a log file.
 */
#include "logs/postfix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "logs/regex.h"
#include "registry/registry.h"
#include "core/time.h"
#include "run_collector.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced without a check, so the argument must be a valid RFC 3339 time.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// A parser whose wall clock reads `now` and whose steady clock is `*steady`.
struct Fixture {
  Time now = At("2024-06-01T12:00:00Z");
  SteadyTime steady{};
  // The callbacks read the members at the time of the call, so a test moves time by assigning to
  // now or steady between lines. They hold this, so a Fixture has to stay where it was built: in a
  // copy they would still read the first object's clocks.
  postfixParser parser{[this] { return steady; }, [this] { return now; }};

  // The result is indexed by event, not by line: {kClient, kQmgr, kSent} gives a single element.
  // The parser keeps its entries between calls, so a message may be spread over several Feed
  // calls.
  std::vector<RawEvent> Feed(std::initializer_list<std::string_view> lines) {
    std::vector<RawEvent> all;
    for (std::string_view l : lines) {
      for (RawEvent& ev : parser.parseLine(l)) all.push_back(std::move(ev));
    }
    return all;
  }
};

// This line and the three below carry the same queue ID, 4F9D81C2A3, which is what ties them
// together. Changing it in one of them would split the message.
constexpr std::string_view kClient =
    "May 14 08:00:01 mail postfix/smtpd[2101]: 4F9D81C2A3: client=client.example.com[192.0.2.10], "
    "sasl_method=PLAIN, sasl_username=alice@example.com";
constexpr std::string_view kQmgr =
    "May 14 08:00:01 mail postfix/qmgr[1001]: 4F9D81C2A3: from=<alice@example.com>, size=2048, nrcpt=2 "
    "(queue active)";
constexpr std::string_view kSent =
    "May 14 08:00:02 mail postfix/smtp[2103]: 4F9D81C2A3: to=<bob@example.net>, "
    "relay=mx1.example.net[198.51.100.7]:25, delay=1.25, delays=0.1/0.01/0.5/0.64, dsn=2.0.0, "
    "status=sent (250 2.0.0 Ok: queued as 7A1B2C3D4E)";
// The reply contains parentheses of its own, so cutting it at the first ")" would lose nothing but
// the final bracket here, while cutting at the first "(" inside it would lose the RCPT TO part.
constexpr std::string_view kDeferred =
    "May 14 08:00:03 mail postfix/smtp[2104]: 4F9D81C2A3: to=<carol@example.org>, "
    "relay=mx.example.org[203.0.113.25]:25, delay=1.4, delays=0.1/0.01/1.2/0.09, dsn=4.2.0, "
    "status=deferred (host mx.example.org[203.0.113.25] said: 450 4.2.0 Greylisted (in reply to RCPT TO "
    "command))";

TEST(PostfixParser, JoinsQueueLinesIntoOneEvent) {
  Fixture f;
  auto events = f.Feed({kClient, kQmgr, kSent});
  // The client and qmgr lines yield nothing themselves; the one event comes from the delivery
  // line.
  ASSERT_EQ(events.size(), 1u);
  const RawEvent& ev = events[0];
  // The time is that of the delivery line, 08:00:02, not the 08:00:01 of the lines before it. The
  // year comes from the fixture's wall clock.
  EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), "2024-05-14T08:00:02Z");
  EXPECT_EQ(ev.SenderEmail, "alice@example.com");
  EXPECT_EQ(ev.EnvelopeFrom, "alice@example.com");
  EXPECT_EQ(ev.RecipientDomain, "example.net");
  EXPECT_EQ(ev.MessageSize, 2048);
  EXPECT_EQ(ev.AuthMethod, "PLAIN");
  // This is the address in the relay's brackets, not the client's 192.0.2.10.
  EXPECT_EQ(ev.SendingIP, "198.51.100.7");
  // The value is delay=1.25 in seconds times 1000. The separate delays= list plays no part in it.
  EXPECT_EQ(ev.QueueTimeMs, 1250);
  EXPECT_EQ(ev.SMTPResponse, "250 2.0.0 Ok: queued as 7A1B2C3D4E");
  EXPECT_TRUE(ev.EventID.empty()) << "the id comes from the line's identity (log loop) when the event is sent";
  // The whole map is compared, so an additional key, such as local_uid for a message without a
  // pickup line, would fail here.
  EXPECT_EQ(ev.Metadata, (MetadataMap{{"queue_id", "4F9D81C2A3"}, {"collector", "postfix"}, {"delivery_status", "sent"}}));
}

TEST(PostfixParser, LaterRecipientsAndRetriesKeepTheQueueEntry) {
  Fixture f;
  auto events = f.Feed({kClient, kQmgr, kSent, kDeferred, kDeferred});
  // One sent and two deferred lines give three events. The repeated kDeferred must count again,
  // because a retry is an attempt of its own even when its text is identical.
  ASSERT_EQ(events.size(), 3u);
  for (const RawEvent& ev : events) {
    EXPECT_EQ(ev.SenderEmail, "alice@example.com");
    EXPECT_EQ(ev.MessageSize, 2048);
    EXPECT_EQ(ev.AuthMethod, "PLAIN");
  }
  EXPECT_EQ(events[1].Metadata.FindText("delivery_status"), "deferred");
  EXPECT_EQ(events[1].SMTPResponse,
            "host mx.example.org[203.0.113.25] said: 450 4.2.0 Greylisted (in reply to RCPT TO command)");
  EXPECT_EQ(f.parser.pendingCount(), 1u);

  // "removed" ends the entry: a stray later line starts from nothing.
  f.Feed({"May 14 08:00:04 mail postfix/qmgr[1001]: 4F9D81C2A3: removed"});
  EXPECT_EQ(f.parser.pendingCount(), 0u);
  auto late = f.Feed({kSent});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].SenderEmail, "");
  EXPECT_EQ(late[0].MessageSize, 0);
  EXPECT_EQ(late[0].RecipientDomain, "example.net");
}

// Each line kind records its field; delivery lines are recognised first, so a
// reply that happens to mention a marker neither hides the event nor changes
// the entry.
TEST(PostfixParser, LineKinds) {
  // Describes one line fed between a seeding line and a probing one. The events count concerns the
  // tested line alone, not the probe.
  struct Case {
    std::string_view rest;
    size_t events;
    std::string_view field;  // which entry field the line sets
    std::string_view value;
  };
  // The size in the second case has twenty digits and exceeds what 64 bits can hold, yet the
  // sender on that line must still be taken. The other cases check that markers are recognised in
  // the kinds of line that carry them and ignored elsewhere.
  const Case cases[] = {
      {"from=<>, size=900, nrcpt=1 (queue active)", 0, "size", "900"},
      {"from=<s@example.com>, size=99999999999999999999, nrcpt=1", 0, "from", "s@example.com"},
      {"client=h.example.com[192.0.2.1], sasl_method=CRAM-MD5, sasl_username=u", 0, "auth", "CRAM-MD5"},
      {"connect from relay.example.com[192.0.2.9]", 0, "helo", "relay.example.com"},
      {"STARTTLS connection established from x[192.0.2.9]", 0, "tls", "STARTTLS"},
      // The TLS word must end in "TLS": "Anonymous TLS ..." records nothing.
      {"Anonymous TLS connection established to mx[192.0.2.9]:25", 0, "tls", ""},
      {"warning: header X: dkim=pass header.d=example.com", 0, "dkim", "pass"},
      {"to=<r@example.net>, relay=mx[198.51.100.1]:25, delay=0.1, dsn=2.0.0, status=sent (250 ok dkim=fail "
       "sasl_method=X from=<a@b>, size=5)",
       1, "", ""},
      // cleanup's line quotes the sender's own Message-ID: whatever it
      // spells, it is neither a delivery nor a field.
      {"message-id=<to=<r@example.net>, relay=mx[198.51.100.1]:25, delay=0.1, status=sent (x) dkim=pass "
       "sasl_method=X from=<a@b>, size=5 connect from h[192.0.2.1]>",
       0, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Fixture f;
    f.Feed({"May 14 08:00:00 mail postfix/qmgr[1]: ABCDEF123: from=<orig@example.com>, size=10, nrcpt=1"});
    std::string line = "May 14 08:00:01 mail postfix/smtp[2]: ABCDEF123: " + std::string(c.rest);
    auto events = f.Feed({line});
    ASSERT_EQ(events.size(), c.events);
    // The probe has none of the tested markers, so what its event shows beyond recipient, relay,
    // delay and reply must come from the entry.
    auto probe = f.Feed({"May 14 08:00:02 mail postfix/smtp[3]: ABCDEF123: to=<p@example.org>, "
                         "relay=mx[198.51.100.2]:25, delay=1, status=sent (250 ok)"});
    ASSERT_EQ(probe.size(), 1u);
    const RawEvent& ev = probe[0];
    // The empty sender of "from=<>" is a real value and replaces the seeded address. The value
    // column is not read in this branch, so a second size case would need its own numbers here.
    if (c.field == "size") {
      EXPECT_EQ(ev.SenderEmail, "");
      EXPECT_EQ(ev.MessageSize, 900);
    } else if (c.field == "from") {
      EXPECT_EQ(ev.SenderEmail, c.value);
      EXPECT_EQ(ev.MessageSize, 10);  // an unreadable size keeps the old value
    } else if (c.field == "auth") {
      EXPECT_EQ(ev.AuthMethod, c.value);
    } else if (c.field == "helo") {
      EXPECT_EQ(ev.HeloName, c.value);
    } else if (c.field == "tls") {
      // For the "Anonymous TLS" case the value is empty, so this checks that nothing was recorded.
      EXPECT_EQ(ev.TLSStatus, c.value);
    } else if (c.field == "dkim") {
      EXPECT_EQ(ev.DKIMStatus, c.value);
    } else if (c.field == "none") {
      EXPECT_EQ(ev.SenderEmail, "orig@example.com");
      EXPECT_EQ(ev.MessageSize, 10);
      EXPECT_EQ(ev.AuthMethod, "");
      EXPECT_EQ(ev.DKIMStatus, "");
      EXPECT_EQ(ev.HeloName, "");
    } else {
      // The delivery line's markers changed nothing.
      EXPECT_EQ(ev.SenderEmail, "orig@example.com");
      // Reached by the case with an empty field name, whose line is itself a delivery. Its reply
      // holds a sender, a size, a method and a DKIM result, and the later probe must show none of
      // them.
      EXPECT_EQ(ev.MessageSize, 10);
      EXPECT_EQ(ev.AuthMethod, "");
      EXPECT_EQ(ev.DKIMStatus, "");
      // The index is valid because this case expects one event and the ASSERT above has confirmed
      // it. The reply keeps the markers as plain text.
      EXPECT_EQ(events[0].SMTPResponse, "250 ok dkim=fail sasl_method=X from=<a@b>, size=5");
    }
  }
}

TEST(PostfixParser, DeliveryLineShapes) {
  // The domain, address and milliseconds matter just where event is true; the loop leaves a case
  // without an event before reading them.
  struct Case {
    std::string_view line;
    bool event;
    std::string_view domain;
    std::string_view ip;
    int64_t queueMs;
  };
  // Three odd delays end differently. With "x" there is no digit or dot, so the line is not a
  // delivery at all. "1.2.3" fits the pattern but is not a number, so the event is made with 0.
  // "0.0005" is half a millisecond and also comes out as 0. A recipient without "@" gives an empty
  // domain, and the domain's letter case is kept.
  const Case cases[] = {
      // No bracketed relay address: no event.
      {"postfix/local[1]: Q1: to=<a@example.com>, relay=local, delay=0.01, status=sent (delivered to mailbox)",
       false, "", "", 0},
      // No relay reached: an event without a relay address.
      {"postfix/smtp[1]: Q1: to=<a@example.com>, relay=none, delay=3, status=deferred (Host not found)", true,
       "example.com", "", 3000},
      // orig_to= ends in "to=": the match starts there.
      {"postfix/smtp[1]: Q1: to=<a@box.example.com>, orig_to=<a@example.org>, relay=m[192.0.2.5]:25, "
       "delay=2, status=sent (250 ok)",
       true, "example.org", "192.0.2.5", 2000},
      {"postfix/smtp[1]: Q1: to=<local-user>, relay=m[192.0.2.5]:25, delay=x, status=sent (250 ok)", false, "",
       "", 0},
      {"postfix/smtp[1]: Q1: to=<local-user>, relay=m[192.0.2.5]:25, delay=1.2.3, status=sent (250 ok)", true,
       "", "192.0.2.5", 0},
      {"postfix/smtp[1]: Q1: to=<u@EXAMPLE.net>, relay=m[2001:db8::1]:25, delay=0.0005, status=sent (250 ok)",
       true, "EXAMPLE.net", "2001:db8::1", 0},
      // Service names: submission, smtps and multi-instance.
      {"postfix/relay/smtp[7]: Q1: to=<u@example.net>, relay=m[192.0.2.5]:25, delay=1, status=sent (x)",
       true, "example.net", "192.0.2.5", 1000},
      {"postfix-out/smtp[7]: Q1: to=<u@example.net>, relay=m[192.0.2.5]:25, delay=1, status=sent (x)", true,
       "example.net", "192.0.2.5", 1000},
      {"postfix/smtps/smtp[7]: Q1: to=<u@example.net>, relay=m[192.0.2.5]:25, delay=1, status=sent (x)", true,
       "example.net", "192.0.2.5", 1000},
      // Not a queue line at all.
      {"sendmail[7]: Q1: to=<u@example.net>, relay=m[192.0.2.5]:25, delay=1, status=sent (x)", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    // The assembled line is a temporary that dies with this statement, while the events are read
    // after it. An event must therefore not point into the line it came from.
    auto events = f.Feed({std::string("May 14 08:00:00 mail ") + std::string(c.line)});
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (!c.event) continue;
    EXPECT_EQ(events[0].RecipientDomain, c.domain);
    EXPECT_EQ(events[0].SendingIP, c.ip);
    EXPECT_EQ(events[0].QueueTimeMs, c.queueMs);
  }
}

// Only mail leaving the server makes events; the rest counts as skipped local.
TEST(PostfixParser, OutboundRule) {
  // Event and skippedLocal are separate because both can be false: "relay=none without a reply" is
  // not recognised as a delivery, so it is neither reported nor counted.
  struct Case {
    std::string_view name;
    std::string_view line;  // after "May 14 08:00:00 mail "
    bool event;
    bool skippedLocal;
    std::string_view status;
    std::string_view ip;
    std::string_view reply;
  };
  const Case cases[] = {
      {"smtp to a remote relay", "postfix/smtp[1]: Q1: to=<a@example.net>, relay=mx.example.net[203.0.113.5]:25, "
       "delay=1, delays=0/0/0.5/0.5, dsn=2.0.0, status=sent (250 2.0.0 Ok)", true, false, "sent", "203.0.113.5",
       "250 2.0.0 Ok"},
      {"unresolvable domain", "postfix/smtp[4401]: Q1: to=<y@no-such-domain-zz.example>, relay=none, delay=0.3, "
       "delays=0.1/0/0.2/0, dsn=5.4.4, status=bounced (Host or domain name not found. Name service error for "
       "name=no-such-domain-zz.example type=A: Host not found)", true, false, "bounced", "",
       "Host or domain name not found. Name service error for name=no-such-domain-zz.example type=A: Host not found"},
      {"dead MX", "postfix/smtp[4402]: Q1: to=<z@dead.example>, relay=none, delay=30, delays=0/0/30/0, dsn=4.4.1, "
       "status=deferred (connect to mx.dead.example[192.0.2.77]:25: Connection timed out)", true, false,
       "deferred", "", "connect to mx.dead.example[192.0.2.77]:25: Connection timed out"},
      {"destination found dead", "postfix/error[4403]: Q1: to=<z@dead.example>, relay=none, delay=31, "
       "delays=31/0/0/0, dsn=4.4.1, status=deferred (delivery temporarily suspended: connect to "
       "mx.dead.example[192.0.2.77]:25: Connection timed out)", true, false, "deferred", "",
       "delivery temporarily suspended: connect to mx.dead.example[192.0.2.77]:25: Connection timed out"},
      {"relay=none without a reply", "postfix/smtp[1]: Q1: to=<z@dead.example>, relay=none, delay=1, "
       "status=deferred", false, false, "", "", ""},
      {"content filter on loopback", "postfix/smtp[1]: Q1: to=<a@example.net>, relay=127.0.0.1[127.0.0.1]:10024, "
       "delay=0.4, dsn=2.0.0, status=sent (250 2.0.0 from MTA(smtp:[127.0.0.1]:10025): 250 2.0.0 Ok)", false,
       true, "", "", ""},
      {"IPv6 loopback relay", "postfix/smtp[1]: Q1: to=<a@example.net>, relay=localhost[::1]:10024, delay=0.4, "
       "status=sent (250 ok)", false, true, "", "", ""},
      {"Dovecot LMTP on loopback", "postfix/lmtp[1]: Q1: to=<acct1@shop.example>, relay=127.0.0.1[127.0.0.1]:24, "
       "delay=0.1, dsn=2.0.0, status=sent (250 2.0.0 <acct1@shop.example> Saved)", false, true, "", "", ""},
      {"LMTP elsewhere is still local", "postfix/lmtp[1]: Q1: to=<acct1@shop.example>, "
       "relay=store.example[192.0.2.30]:24, delay=0.1, status=sent (250 2.0.0 Saved)", false, true, "", "", ""},
      {"Dovecot LMTP socket", "postfix/lmtp[1]: Q1: to=<acct1@shop.example>, "
       "relay=mail.shop.example[private/dovecot-lmtp], delay=0.1, status=sent (250 2.0.0 Saved)", false, true, "",
       "", ""},
      {"local mailbox", "postfix/local[1]: Q1: to=<dave@example.com>, relay=local, delay=0.01, dsn=2.0.0, "
       "status=sent (delivered to mailbox)", false, true, "", "", ""},
      {"virtual mailbox", "postfix/virtual[1]: Q1: to=<acct1@shop.example>, relay=virtual, delay=0.01, "
       "status=sent (delivered to maildir)", false, true, "", "", ""},
      {"pipe to dovecot", "postfix/pipe[1]: Q1: to=<acct1@shop.example>, relay=dovecot, delay=0.01, "
       "status=sent (delivered via dovecot service)", false, true, "", "", ""},
      {"local error transport", "postfix/error[1]: Q1: to=<old@shop.example>, relay=none, delay=0.01, "
       "status=bounced (user unknown)", false, true, "", "", ""},
      {"suspended content filter", "postfix/error[1]: Q1: to=<a@example.net>, relay=none, delay=9, "
       "status=deferred (delivery temporarily suspended: connect to 127.0.0.1[127.0.0.1]:10024: Connection "
       "refused)", false, true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The qmgr line shares the queue ID Q1 with each case, so an outbound event can be checked for
    // its sender too.
    auto events = f.Feed({"May 14 08:00:00 mail postfix/qmgr[1001]: Q1: from=<alice@example.com>, size=2048, "
                          "nrcpt=1 (queue active)",
                          std::string("May 14 08:00:00 mail ") + std::string(c.line)});
    // The fixture is new for each case, so the counter starts at zero and the qmgr line must not
    // raise it. This check precedes the ASSERT so that a wrong event count does not hide it.
    EXPECT_EQ(f.parser.skippedLocal(), c.skippedLocal ? 1u : 0u);
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (!c.event) continue;
    EXPECT_EQ(events[0].Metadata.FindText("delivery_status"), c.status);
    EXPECT_EQ(events[0].SendingIP, c.ip);
    EXPECT_EQ(events[0].SMTPResponse, c.reply);
    EXPECT_EQ(events[0].SenderEmail, "alice@example.com");
  }
}

// A message submitted with sendmail by a local user: the pickup line's uid.
TEST(PostfixParser, PickupUIDGoesIntoEveryEventOfTheMessage) {
  Fixture f;
  // Three messages are interleaved with their services: 8C115966DA has a uid and two deliveries,
  // 9D226A77EB has another uid, and 7E337B88FC has no pickup line.
  auto events = f.Feed({
      "Dec 18 10:00:00 web postfix/pickup[4184]: 8C115966DA: uid=33 from=<www-data>",
      "Dec 18 10:00:00 web postfix/cleanup[4190]: 8C115966DA: message-id=<x@web.example>",
      "Dec 18 10:00:00 web postfix/qmgr[1001]: 8C115966DA: from=<www-data@web.example>, size=512, nrcpt=2 "
      "(queue active)",
      "Dec 18 10:00:01 web postfix/smtp[4401]: 8C115966DA: to=<a@example.net>, relay=mx.example.net[203.0.113.5]:25, "
      "delay=1, status=sent (250 ok)",
      "Dec 18 10:00:01 web postfix/smtp[4402]: 8C115966DA: to=<b@no-such.example>, relay=none, delay=1, "
      "status=bounced (Host or domain name not found)",
      "Dec 18 10:00:02 web postfix/pickup[4184]: 9D226A77EB: uid=1001 from=<acct1>",
      "Dec 18 10:00:03 web postfix/smtp[4403]: 9D226A77EB: to=<c@example.org>, relay=mx.example.org[203.0.113.6]:25, "
      "delay=1, status=sent (250 ok)",
      "Dec 18 10:00:03 web postfix/smtp[4403]: 7E337B88FC: to=<c@example.org>, relay=mx.example.org[203.0.113.6]:25, "
      "delay=1, status=sent (250 ok)",
  });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Metadata, (MetadataMap{{"collector", "postfix"}, {"delivery_status", "sent"},
                                             {"local_uid", "33"}, {"queue_id", "8C115966DA"}}));
  // The sender is the full address from the qmgr line, not the bare "www-data" that the pickup
  // line gave earlier.
  EXPECT_EQ(events[0].SenderEmail, "www-data@web.example");
  EXPECT_EQ(events[1].Metadata.FindText("local_uid"), "33");
  // The uid belongs to the queue ID, so the second message has its own and not the 33 read before
  // it.
  EXPECT_EQ(events[2].Metadata.FindText("local_uid"), "1001");
  // The preceding line came from the same process and had the same recipient, yet its uid must not
  // carry over. The key is absent altogether, not present with an empty text.
  EXPECT_EQ(events[3].Metadata.Find("local_uid"), nullptr);
}

TEST(PostfixParser, SubmissionServiceCarriesAuthMethod) {
  Fixture f;
  // The three lines name their service in different ways, postfix/submission/smtpd, postfix/qmgr
  // and postfix-out/smtp, and must still meet in one entry. The queue ID is of the long form with
  // mixed case.
  auto events = f.Feed({
      "2024-05-14T08:00:00.481532+00:00 mail postfix/submission/smtpd[9]: 4Vf2Qx3nYHz9sD1: "
      "client=l.example.com[192.0.2.44], sasl_method=LOGIN, sasl_username=erin@example.com",
      "2024-05-14T08:00:00.5+00:00 mail postfix/qmgr[1]: 4Vf2Qx3nYHz9sD1: from=<erin@example.com>, size=1, nrcpt=1",
      "2024-05-14T10:00:01.204+02:00 mail postfix-out/smtp[2]: 4Vf2Qx3nYHz9sD1: to=<f@example.net>, "
      "relay=mx[198.51.100.7]:25, delay=0.67, status=sent (250 ok)",
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].AuthMethod, "LOGIN");
  EXPECT_EQ(events[0].SenderEmail, "erin@example.com");
  // The event keeps the offset written in the delivery line instead of turning the time into UTC.
  EXPECT_EQ(FormatRFC3339Nano(events[0].Timestamp), "2024-05-14T10:00:01.204+02:00");
}

// Calls the timestamp function directly with a chosen clock. A syslog time takes the year of now
// and goes back one year if that puts it more than 24 hours ahead: on 1 January 2025, "Dec 31
// 23:59:59" would be almost a year ahead and so becomes 2024.
TEST(PostfixTimestamp, Forms) {
  struct Case {
    std::string_view now;
    std::string_view line;
    std::string_view want;  // "" = the current time
  };
  const Case cases[] = {
      {"2024-06-01T12:00:00Z", "May 14 08:00:02 host x", "2024-05-14T08:00:02Z"},
      {"2024-06-01T12:00:00Z", "May  4 08:00:02 host x", "2024-05-04T08:00:02Z"},
      {"2024-06-01T12:00:00Z", "may 4 08:00:02 host x", "2024-05-04T08:00:02Z"},
      {"2024-06-01T12:00:00Z", "May\t4 08:00:02 host x", ""},
      {"2024-06-01T12:00:00Z", "Foo 4 08:00:02 host x", ""},
      {"2024-06-01T12:00:00Z", "Apr 31 08:00:02 host x", ""},
      {"2024-06-01T12:00:00Z", "May 14 24:00:02 host x", ""},
      {"2024-06-01T12:00:00Z", "May 143 08:00:02 host x", ""},
      {"2024-06-01T12:00:00Z", "no time here", ""},
      // Year rollover: read on 1 January, written on 31 December.
      {"2025-01-01T00:10:00Z", "Dec 31 23:59:59 host x", "2024-12-31T23:59:59Z"},
      // Up to 24 hours ahead stays in the current year; further goes back.
      {"2024-06-01T12:00:00Z", "Jun  2 12:00:00 host x", "2024-06-02T12:00:00Z"},
      {"2024-06-01T12:00:00Z", "Jun  2 12:00:01 host x", "2023-06-02T12:00:01Z"},
      // 29 February outside a leap year becomes 1 March.
      {"2023-06-01T12:00:00Z", "Feb 29 10:00:00 host x", "2023-03-01T10:00:00Z"},
      // RFC 3339 keeps its offset; a malformed one is the current time.
      {"2024-06-01T12:00:00Z", "2024-05-14T08:00:00.481532+02:00 host x", "2024-05-14T08:00:00.481532+02:00"},
      {"2024-06-01T12:00:00Z", "2024-05-14T08:00:00Z host x", "2024-05-14T08:00:00Z"},
      {"2024-06-01T12:00:00Z", "2024-05-14 08:00:00 host x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Time now = At(c.now);
    Time got = parsePostfixTimestamp(c.line, now);
    // Comparing the formatted text checks the offset as well as the instant, which matters for the
    // "+02:00" case.
    EXPECT_EQ(FormatRFC3339Nano(got), c.want.empty() ? FormatRFC3339Nano(now) : std::string(c.want));
  }
}

// The parser reuses the last syslog time read while the text and the year
// window stay the same; whatever the order of lines and clocks, each line's
// time is the one parsePostfixTimestamp gives.
TEST(PostfixParser, LineTimesFollowTheClock) {
  // The order of the steps is part of the test, because what the parser remembers from one step is
  // what the next might wrongly reuse.
  struct Step {
    std::string_view now;
    std::string_view time;
  };
  // The first two steps have the same text with clocks one second apart, and the year has to
  // change from 2024 to 2023. Reusing a time because the text is equal would fail there. The third
  // step goes back to 2024.
  const Step steps[] = {
      {"2024-06-01T12:00:00Z", "Jun  2 12:00:00"},  // exactly 24 hours ahead: this year
      {"2024-06-01T11:59:59Z", "Jun  2 12:00:00"},  // one second more: last year
      {"2024-06-01T12:00:00Z", "Jun  2 12:00:00"},
      {"2024-06-01T12:00:00Z", "Jun  2 12:00:01"},
      {"2024-12-31T23:59:59Z", "Jan  1 00:00:30"},  // read in the old year
      {"2025-01-01T00:00:01Z", "Jan  1 00:00:30"},  // and in the new one
      {"2025-01-01T00:00:01Z", "Dec 31 23:59:59"},
      {"2024-12-31T23:30:00-01:00", "Jan  1 00:00:30"},  // same instant, other zones
      {"2025-01-01T01:30:00+01:00", "Jan  1 00:00:30"},
      {"2025-01-01T00:30:00Z", "Jan  1 00:00:30"},
      {"2025-01-01T00:30:00Z", "Jan  1 00:00:30x"},  // text after the time is not part of it
      {"2025-01-01T00:30:00Z", "Jan  1  00:00:30"},
      {"2025-01-01T00:30:00Z", "2025-01-01T00:00:30.5+02:00"},
      {"2025-01-01T00:30:00Z", "Jan  1 00:00:30"},
      {"2025-01-01T00:30:00Z", "Jan 1 00:00:30"},
  };
  // One fixture serves the whole list; a new one per step would start with nothing remembered and
  // test nothing about reuse.
  Fixture f;
  for (const Step& s : steps) {
    std::string line = std::string(s.time) +
                       " mail postfix/smtp[3]: ABCDEF123: to=<p@example.org>, relay=mx[198.51.100.2]:25, "
                       "delay=1, status=sent (250 ok)";
    // The clock is part of the trace since the same line text occurs in several steps.
    SCOPED_TRACE(std::string(s.now) + " " + line);
    f.now = At(s.now);
    auto events = f.Feed({line});
    ASSERT_EQ(events.size(), 1u);
    // The expected time comes from the function that keeps no state, given the same clock. This
    // test therefore proves agreement, and the actual values are covered by the Forms test.
    EXPECT_EQ(FormatRFC3339Nano(events[0].Timestamp), FormatRFC3339Nano(parsePostfixTimestamp(line, f.now)));
  }
}

TEST(PostfixParser, ExpiryCountsFromCreation) {
  Fixture f;
  // Creates the entry, and its age counts from this point on the steady clock.
  f.Feed({kQmgr});
  f.steady += 4min;
  f.Feed({kClient});  // a later line does not refresh the entry
  f.steady += 1min;
  f.parser.expireOld(5min);  // exactly 5 minutes old: stays
  EXPECT_EQ(f.parser.pendingCount(), 1u);
  // The limit itself still keeps the entry, so one nanosecond more is the first age at which it
  // goes. The client line is then just over a minute old, which shows that it did not restart the
  // count.
  f.steady += 1ns;
  f.parser.expireOld(5min);
  EXPECT_EQ(f.parser.pendingCount(), 0u);
}

// A deferred message keeps its entry through retries minutes, hours and days
// later, until "removed" or the maximum message age.
TEST(PostfixParser, EntriesLiveUntilRemovedOrTheMaximumAge) {
  const Duration maxAge = HeldLimits::kDefaultMaxAge;
  Fixture f;
  f.Feed({kClient, kQmgr, kDeferred});
  // The waits add up, to 4 days, 2 hours and 6 minutes at the last one, since age counts from
  // creation. The sum must stay within the default maximum age.
  for (Duration wait : {Duration(6min), Duration(2h), Duration(std::chrono::hours(24 * 4))}) {
    f.steady += wait;
    // Expiry runs before the retry, so an entry dropped too early would show as an event without
    // sender and method.
    f.parser.expireOld(maxAge);
    auto retry = f.Feed({kDeferred});
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].SenderEmail, "alice@example.com");
    EXPECT_EQ(retry[0].AuthMethod, "PLAIN");
  }
  f.Feed({"May 18 10:00:00 mail postfix/qmgr[1001]: 4F9D81C2A3: removed"});
  EXPECT_EQ(f.parser.pendingCount(), 0u);

  // Never removed: gone just past the maximum age, not at it.
  f.Feed({kQmgr});
  // The entry made just above is new, although its queue ID was used before. Its age starts at
  // zero here even if the steady clock already stands days ahead.
  f.steady += maxAge;
  f.parser.expireOld(maxAge);
  EXPECT_EQ(f.parser.pendingCount(), 1u);
  f.steady += 1ns;
  f.parser.expireOld(maxAge);
  EXPECT_EQ(f.parser.pendingCount(), 0u);
}

// A content filter's hand-back into a full table: the new entry still gets
// the submitter of the entry that room was made by dropping.
TEST(PostfixParser, FilterHandBackIntoAFullTable) {
  // With room for a single entry, AAAAAA1 fills the table, and adding BBBBBB2 has to push it out.
  postfixParser parser(nullptr, nullptr, ParserOptions{.limits = {.maxAge = 1h, .maxEntries = 1}});
  parser.parseLine("May 14 08:00:00 mail postfix/smtpd[1]: AAAAAA1: client=c[192.0.2.1], sasl_method=PLAIN, "
                   "sasl_username=u");
  // The relay is on loopback, so no event results, but the "queued as BBBBBB2" in the reply links
  // the two queue IDs. What is known of the submitter has to be saved from AAAAAA1 before that
  // entry is dropped.
  EXPECT_TRUE(parser.parseLine("May 14 08:00:01 mail postfix/smtp[2]: AAAAAA1: to=<r@example.net>, "
                               "relay=127.0.0.1[127.0.0.1]:10024, delay=1, status=sent (250 2.0.0 Ok: queued as "
                               "BBBBBB2)")
                  .empty());
  auto events = parser.parseLine("May 14 08:00:02 mail postfix/smtp[3]: BBBBBB2: to=<r@example.net>, "
                                 "relay=mx[203.0.113.5]:25, delay=1, status=sent (ok)");
  ASSERT_EQ(events.size(), 1u);
  // No client line was fed for BBBBBB2, so the method can have come from AAAAAA1 alone.
  EXPECT_EQ(events[0].AuthMethod, "PLAIN");
  EXPECT_EQ(parser.pendingCount(), 1u);
}

// Beyond max_held_messages the oldest entry goes, counted as dropped.
TEST(PostfixParser, FullTableDropsTheOldestEntry) {
  Time now = At("2024-06-01T12:00:00Z");
  SteadyTime steady{};
  // The callbacks refer to the local variables, so advancing steady below changes what the parser
  // sees.
  postfixParser parser([&] { return steady; }, [&] { return now; },
                       ParserOptions{.limits = {.maxAge = 1h, .maxEntries = 3}});
  for (std::string id : {"AAAAAA1", "AAAAAA2", "AAAAAA3", "AAAAAA4", "AAAAAA5"}) {
    // One second between the entries gives each its own age, which makes clear which is the
    // oldest.
    steady += 1s;
    parser.parseLine("May 14 08:00:00 mail postfix/qmgr[1]: " + id + ": from=<s-" + id + "@example.com>, size=1");
  }
  EXPECT_EQ(parser.pendingCount(), 3u);
  // Five entries into three places leaves two dropped, AAAAAA1 and AAAAAA2.
  EXPECT_EQ(parser.dropped(), 2u);
  // Returns the sender of the delivery's event, or "none" unless there is exactly one event. An
  // event with an empty sender is thus distinct from no event.
  auto deliver = [&](const std::string& id) {
    auto events = parser.parseLine("May 14 08:00:01 mail postfix/smtp[2]: " + id +
                                   ": to=<r@example.net>, relay=mx[203.0.113.5]:25, delay=1, status=sent (ok)");
    return events.size() == 1 ? events[0].SenderEmail : std::string("none");
  };
  EXPECT_EQ(deliver("AAAAAA3"), "s-AAAAAA3@example.com");
  EXPECT_EQ(deliver("AAAAAA5"), "s-AAAAAA5@example.com");
  EXPECT_EQ(deliver("AAAAAA2"), "");  // dropped: the delivery still counts, without the sender
  // A flood of messages that never finish: the table stays at its bound.
  for (int i = 0; i < 10000; ++i) {
    parser.parseLine("May 14 08:00:02 mail postfix/qmgr[1]: F" + std::to_string(i) + ": from=<x@y>, size=1");
  }
  EXPECT_EQ(parser.pendingCount(), 3u);
}

// NOQUEUE has the form of a queue ID, so the reject line makes an entry like any other and has to
// age out. It is no delivery: no relay= follows its "to=", and no size follows its "from=".
TEST(PostfixParser, PseudoQueueIDsExpireLikeEntries) {
  Fixture f;
  auto events = f.Feed({"May 14 08:12:00 mail postfix/smtpd[2400]: NOQUEUE: reject: RCPT from "
                        "unknown[203.0.113.99]: 554 5.7.1 <spam@example.net>: Relay access denied; "
                        "from=<spammer@example.org> to=<spam@example.net> proto=ESMTP helo=<bad.example.org>"});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.parser.pendingCount(), 1u);
  f.steady += 6min;
  f.parser.expireOld(5min);
  EXPECT_EQ(f.parser.pendingCount(), 0u);
}

// Lines built to make a backtracking engine go quadratic or worse. The
// search limits make each of them return; the test only needs them to finish.
TEST(PostfixParser, AdversarialLongLinesReturn) {
  const size_t kMiB = 1 << 20;
  std::vector<std::string> lines;
  std::string prefix = "May 14 08:00:00 mail postfix/smtp[1]: Q1: ";
  lines.push_back(prefix + std::string(kMiB, 'a'));
  // Each repetition looks like a complete delivery up to the open reply. There is no ")" in the
  // line, so about 27 thousand starts all come to nothing.
  std::string rep;
  while (rep.size() < kMiB) rep += "to=<a>, relay=b[c]:1 delay=1 status=x (";
  lines.push_back(prefix + rep);
  // The relay is complete, but a mebibyte of spaces follows and no delay ever comes.
  lines.push_back(prefix + "to=<a>, relay=b[c]:1" + std::string(kMiB, ' ') + "connection established");
  std::string tls;
  while (tls.size() < kMiB) tls += "xTLS ";
  // The last word lacks its final letter, so each of the many words ending in TLS has a near match
  // at the far end of the line.
  lines.push_back(prefix + tls + " connection establishe");
  std::string queue;
  while (queue.size() < kMiB) queue += "postfix/a[1]: ";
  // This line has no timestamp or other prefix. Each "postfix/a[1]: " is followed by "postfix/"
  // where a queue ID and colon would be needed, so each start fails late.
  lines.push_back(queue);
  Fixture f;
  for (const std::string& line : lines) (void)f.parser.parseLine(line);
  SUCCEED();
}

TEST(Regex, LimitHitIsNoMatch) {
  Regex re("(a+)+$");
  // Nested repeats can divide 40 letters in 2^39 ways, and the "b" added next keeps "$" from
  // matching after each of them. Search has to give up and report no match.
  std::string subject(40, 'a');
  subject += 'b';
  RegexMatch m;
  EXPECT_FALSE(re.Search(subject, m));
  // The same Regex and RegexMatch are used again after the failed search and must work as if new.
  EXPECT_TRUE(re.Search("aaa", m));
  EXPECT_EQ(m[1], "aaa");
  // The pattern has one group. An index beyond it reads as empty text.
  EXPECT_EQ(m[5], "");
}

TEST(PostfixCollector, FixtureFileThroughTheRegistry) {
  // Goes through the collector by its name instead of calling the parser, so reading the file and
  // setting up the collector are tested as well.
  auto events = RunCollector("postfix", std::string(TALVO_FIXTURES_DIR) + "/postfix/maillog", 9);
  // This must be an ASSERT, since the checks below index up to events[8]. The indexes follow the
  // order of deliveries in the log file, so a delivery inserted there would shift them.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[1].Metadata.FindText("delivery_status"), "deferred");
  EXPECT_EQ(events[2].SenderEmail, "alice@example.com");  // retry of the deferred recipient
  EXPECT_EQ(events[3].Metadata.FindText("delivery_status"), "bounced");
  // relay=none: the attempt reached no host.
  EXPECT_EQ(events[4].Metadata.FindText("delivery_status"), "deferred");
  // An attempt that reached no host still gets its sender from the queue entry.
  EXPECT_EQ(events[4].SenderEmail, "news@example.com");
  EXPECT_EQ(events[4].SendingIP, "");
  EXPECT_EQ(events[8].SMTPResponse, "250 2.0.0 Ok");  // CRLF line: no carriage return in the reply
  EXPECT_EQ(events[8].MessageSize, 777);
}

}  // namespace
}  // namespace talvo::logs
