// The hand-written Postfix line matchers against the PCRE2 searches they
// replace: the same answer and the same groups on lines assembled from the
// pieces the patterns care about, in every order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "logs/postfix_line.h"
#include "logs/regex.h"

namespace talvo::logs {
namespace {

// Group 1 is the queue ID and group 2 the text after it. The dot stops at a line feed, so group 2
// ends there too. The program name has no group, which is why ExpectSameQueue checks it by other
// means. The static keeps one compiled pattern for the whole run.
const Regex& QueuePattern() {
  static const Regex re{R"(postfix(?:-\w+)?/(?:\w+/)?\w+\[\d+\]:\s+([0-9A-Za-z]+):\s+(.*))"};
  return re;
}

// Groups 2 to 4 are the relay's name, address and port, 6 to 8 the delay, status and reply. The
// reply is greedy and runs to the last ")" on its line: "(host said: (nested) reply) tail" gives
// "host said: (nested) reply". It needs at least one character, so "status=sent ()" is no match.
const Regex& DeliveryPattern() {
  static const Regex re{
      R"(to=<([^>]*)>,\s+relay=(?:([^\[]*)\[([^\]]+)\]:(\d+)|(none),).*?delay=([0-9.]+).*?status=(\w+)\s*\((.+)\))"};
  return re;
}

// The size must start with a digit. In "from=<a>, size=x from=<b>,\tsize=12" the first sender is
// therefore passed over and the groups are "b" and "12".
const Regex& SenderSizePattern() {
  static const Regex re{R"(from=<([^>]*)>,\s+size=(\d+))"};
  return re;
}

// The hyphen belongs to the class so that SCRAM-SHA-256 is taken whole.
const Regex& SaslPattern() {
  static const Regex re{R"(sasl_method=([\w-]+))"};
  return re;
}

// Comparing data() as well as the text proves that the matcher chose the same occurrence, since
// the same bytes may stand twice in a line.
void ExpectSameSenderAndSasl(std::string_view text) {
  RegexMatch m;
  PostfixSenderSize got;
  bool want = SenderSizePattern().Search(text, m);
  ASSERT_EQ(MatchPostfixSenderSize(text, got), want) << "text: " << text;
  if (want) {
    EXPECT_EQ(got.sender.data(), m[1].data()) << "text: " << text;
    EXPECT_EQ(got.sender, m[1]) << "text: " << text;
    EXPECT_EQ(got.size.data(), m[2].data()) << "text: " << text;
    EXPECT_EQ(got.size, m[2]) << "text: " << text;
  }
  std::string_view method;
  // This search reuses m and want, so the sender checks have to come before it.
  want = SaslPattern().Search(text, m);
  ASSERT_EQ(MatchPostfixSaslMethod(text, method), want) << "text: " << text;
  if (want) {
    EXPECT_EQ(method.data(), m[1].data()) << "text: " << text;
    EXPECT_EQ(method, m[1]) << "text: " << text;
  }
}

void ExpectSameQueue(std::string_view line) {
  RegexMatch m;
  PostfixQueueLine q;
  bool want = QueuePattern().Search(line, m);
  ASSERT_EQ(MatchPostfixQueueLine(line, q), want) << "line: " << line;
  if (!want) return;
  EXPECT_EQ(q.queueID, m[1]) << "line: " << line;
  // The program: the word that ends just before the "[" of "[pid]".
  size_t programEnd = static_cast<size_t>(q.program.data() - line.data()) + q.program.size();
  EXPECT_FALSE(q.program.empty()) << "line: " << line;
  EXPECT_EQ(line.substr(programEnd, 1), "[") << "line: " << line;
  // The scan starts at the first character of the program and must first stop at the "[". An
  // earlier stop would mean that a "/" or "-" had slipped into the name.
  EXPECT_EQ(line.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_",
                                   programEnd - q.program.size()), programEnd) << "line: " << line;
  EXPECT_EQ(q.rest, m[2]) << "line: " << line;
  // The same text, not just equal bytes elsewhere.
  EXPECT_EQ(q.rest.data(), m[2].data()) << "line: " << line;
}

void ExpectSameDelivery(std::string_view text) {
  RegexMatch m;
  PostfixDelivery d;
  bool want = DeliveryPattern().Search(text, m);
  ASSERT_EQ(MatchPostfixDelivery(text, d), want) << "text: " << text;
  if (!want) return;
  // Group 5 is "none" when the attempt reached no relay; 2 to 4 then took no part.
  bool none = !m[5].empty();
  // For relay=none the expected relay name is the word "none" itself, while the address and port
  // are expected to be empty.
  std::string_view want_groups[] = {m[1], none ? m[5] : m[2], m[3], m[4], m[6], m[7], m[8]};
  std::string_view got[] = {d.recipient, d.relayName, d.relayAddress, d.relayPort, d.delay, d.status, d.reply};
  for (size_t g = 0; g < std::size(got); ++g) {
    // The number printed is the position in these arrays, not the pattern's group: "group 5" is
    // the delay, which the pattern holds in group 6.
    EXPECT_EQ(got[g], want_groups[g]) << "group " << g + 1 << " of: " << text;
    // An empty group may have no place in the text, so its pointer is not compared.
    if (!want_groups[g].empty()) {
      EXPECT_EQ(got[g].data(), want_groups[g].data()) << "group " << g + 1 << " of: " << text;
    }
  }
}

TEST(PostfixLine, RealLinesMatchLikeTheSearches) {
  const char* lines[] = {
      "May 14 00:00:00 mail postfix/smtp[3229]: AE8949000B: to=<rcpt5027@mail.example.com>, "
      "relay=mx145.example.net[198.51.100.145]:25, delay=2.88, delays=0.1/0.01/0.5/0.2, dsn=2.0.0, "
      "status=sent (250 2.0.0 Ok: queued as 8A7514EC23)",
      "May 14 00:00:00 mail postfix/qmgr[7188]: AE8949000B: from=<user3307@shop.example.net>, size=103067, nrcpt=1",
      "Jan  2 03:04:05 host postfix-out/submission/smtpd[12]: 4F1A2B3C4D: client=a.example[192.0.2.1]",
      "Jan  2 03:04:05 host postfix/smtpd[12]: NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 <a@b>: "
      "Relay access denied; from=<a@b> to=<c@d> proto=ESMTP helo=<x>",
      "2024-05-14T08:00:00.481532+00:00 mx postfix/smtp[9]: 3C2B1A: to=<a@b.example>, relay=none, delay=0.1, "
      "status=deferred (connect to b.example[203.0.113.9]:25: Connection refused)",
      "postfix/smtp[1]: Q1: to=<>, relay=r[::1]:0, delay=., status=bounced (host said: (nested) reply) tail",
      "postfix/smtp[1]: Q1: to=<x>, relay=r[1]:2, delay=1, status=sent(no space)",
      "postfix/smtp[1]: Q1: to=<x>, relay=r[1]:2, delay=1, status=sent ()",
      "postfix/smtp[1]: Q1: to=<x>, relay=r[1]:2, delay=1, status=sent (a)\n(b)",
      "May 14 00:00:00 mail postfix/smtp[4401]: 8C115966DA: to=<y@no-such-domain-zz.example>, relay=none, "
      "delay=0.3, delays=0.1/0/0.2/0, dsn=5.4.4, status=bounced (Host or domain name not found. Name service "
      "error for name=no-such-domain-zz.example type=A: Host not found)",
      "postfix/smtp[1]: Q1: to=<x>, relay=none, delay=1, status=deferred",
      "postfix/smtp[1]: Q1: to=<x>, relay=none, delay=1, status=deferred (a) to=<y>, relay=none, delay=2, status=sent (b)",
      "postfix/error[1]: Q1: to=<x>, relay=none, delay=1, status=deferred (delivery temporarily suspended: "
      "connect to mx.example[192.0.2.9]:25: Connection timed out)",
      "postfix/qmgr[1]: Q1: from=<>, size=0, nrcpt=1 (queue active)",
      "postfix/pickup[1]: Q1: uid=1010 from=<user1169>",
      "postfix/smtpd[1]: Q1: client=h[192.0.2.1], sasl_method=SCRAM-SHA-256, sasl_username=u",
      "from=<a>, size=x from=<b>,\tsize=12 sasl_method= sasl_method=-",
  };
  // Each line goes through the three helpers whatever its kind, so agreement on "no match" is
  // tested as well.
  for (const char* line : lines) {
    ExpectSameQueue(line);
    ExpectSameDelivery(line);
    ExpectSameSenderAndSasl(line);
  }
}

// Lines made of the pieces both patterns look for, shuffled: the matchers
// must agree with the searches on every one, including the backtracking
// cases (a second "to=<", a "delay=" without a value, a reply without ")",
// line feeds where "." stops and \s goes on).
TEST(PostfixLine, AssembledLinesMatchLikeTheSearches) {
  const std::vector<std::string> pieces = {
      "postfix", "postfix-out", "/", "smtp", "submission", "[", "]", ":", " ", "  ", "\t", "\n", "\r",
      "123", "ABC12", "_", "-", "to=<", "a@b.example", ">", ",", ", ", "relay=", "mx.example",
      "192.0.2.1", "25", "delay=", "0.5", ".", "delays=1/2", "status=", "sent", "(", ")", "x", "=",
      "postfix/smtp[7]: ", "Q1: ", "to=<r@d>, relay=m[1.2.3.4]:25, ", "delay=1.5, ", "status=sent (ok)",
      "relay=none, ", "none", "to=<r@d>, relay=none, ",
      "from=<", "size=", "sasl_method=", "CRAM-MD5", "from=<s@d>, size=42",
  };
  // The fixed seed gives the same lines on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261216);
  // Both bounds of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 24);
  for (int i = 0; i < 100000; ++i) {
    std::string line;
    for (int n = count(rng); n > 0; --n) line += pieces[piece(rng)];
    ExpectSameQueue(line);
    ExpectSameDelivery(line);
    ExpectSameSenderAndSasl(line);
    // An ASSERT in a helper leaves just that helper. This check ends the loop, so one disagreement
    // is not reported again for thousands of lines.
    if (HasFatalFailure()) return;
  }
}

TEST(PostfixLine, HostileLinesTakeLinearTime) {
  // Each would make a backtracking search try every start against the rest
  // of the line; the matchers must still answer (the test would time out).
  std::string manyTo;
  for (int i = 0; i < 50000; ++i) manyTo += "to=<a>, relay=x ";
  // The lone "[" comes at the very end, so the relay name of each "to=<" can stretch to it, and
  // then the delay has no value.
  manyTo += "[1]:2 delay=";
  std::string manyPostfix;
  // There is no "/" in this text, so none of the starts can be completed.
  for (int i = 0; i < 50000; ++i) manyPostfix += "postfix-postfix";
  std::string manyStatus = "to=<a>, relay=b[1]:2 delay=1 ";
  // None of the replies opened here is closed by a ")".
  for (int i = 0; i < 50000; ++i) manyStatus += "status=sent (";
  std::string manyNone;
  for (int i = 0; i < 50000; ++i) manyNone += "to=<a>, relay=none, delay=1 status=sent (";
  PostfixQueueLine q;
  PostfixDelivery d;
  EXPECT_FALSE(MatchPostfixDelivery(manyNone, d));
  EXPECT_FALSE(MatchPostfixDelivery(manyTo, d));
  EXPECT_FALSE(MatchPostfixQueueLine(manyPostfix, q));
  EXPECT_FALSE(MatchPostfixDelivery(manyStatus, d));
}

}  // namespace
}  // namespace talvo::logs
