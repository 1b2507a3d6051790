// Memory of the messages a log parser holds: the RSS growth of a Postfix and
// an Exim parser each holding N messages that never finish (default
// 200,000, the default max_held_messages), per entry, next to the bytes of
// the entry's own texts (its ID and every field kept, whether a string
// object keeps them inline or on the heap): what is left is the overhead of
// holding an entry.
//
//   talvo_bench_held_rss [postfix|exim] [messages]
//
// Postfix messages are a web form's: smtpd client line with SASL method,
// qmgr sender and size, pickup uid; Exim messages are authenticated SMTP
// submissions and script submissions (U=, P=local) for the cPanel parser.
// One parser per process, so that the figures do not mix.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "logs/exim.h"
#include "logs/postfix.h"

namespace {

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return 0;
}

// The bytes of a text.
size_t Bytes(size_t length) { return length; }

std::string PostfixID(int i) { return fmt::format("4{:011X}", 0x5A000000 + i); }
std::string EximID(int i) { return fmt::format("1tN{:03d}-{:011d}-Ab3x", i % 1000, i); }

// Prints what `held` messages took: the RSS growth, per entry, and the part
// of it beyond the texts' own bytes.
void Report(const char* parser, size_t held, long grownKiB, size_t stringBytes) {
  double perEntry = grownKiB * 1024.0 / static_cast<double>(held);
  double textBytes = static_cast<double>(stringBytes) / static_cast<double>(held);
  fmt::print("{}: {} messages held, RSS +{} KiB, {:.0f} bytes per entry, of which {:.0f} are its texts' "
             "bytes: {:.0f} bytes of overhead per entry\n",
             parser, held, grownKiB, perEntry, textBytes, perEntry - textBytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = argc > 1 ? argv[1] : "postfix";
  int n = argc > 2 ? std::atoi(argv[2]) : 200000;
  using namespace talvo::logs;
  ParserOptions options;
  options.limits.maxEntries = static_cast<size_t>(n);
  options.cpanel = kind == "exim";
  size_t stringBytes = 0;
  malloc_trim(0);
  long before = RSSKiB();
  size_t held = 0;
  if (kind == "postfix") {
    postfixParser parser(nullptr, nullptr, options);
    for (int i = 0; i < n; ++i) {
      std::string id = PostfixID(i);
      std::string from = fmt::format("user{}@shop{}.example.com", i, i % 500);
      parser.parseLine(fmt::format("Dec 18 10:00:00 web postfix/smtpd[2101]: {}: client=client.example.com"
                                   "[192.0.2.10], sasl_method=PLAIN, sasl_username={}", id, from));
      parser.parseLine(fmt::format("Dec 18 10:00:00 web postfix/pickup[4184]: {}: uid=1001 from=<x>", id));
      parser.parseLine(fmt::format("Dec 18 10:00:00 web postfix/qmgr[1001]: {}: from=<{}>, size=2048, "
                                   "nrcpt=1 (queue active)", id, from));
      stringBytes += Bytes(id.size()) + Bytes(from.size()) + Bytes(5) + Bytes(4);
    }
    held = parser.pendingCount();
    Report("postfix", held, RSSKiB() - before, stringBytes);
  } else {
    eximParser parser(nullptr, nullptr, options, [](std::string_view) { return true; });
    for (int i = 0; i < n; ++i) {
      std::string id = EximID(i);
      std::string from = fmt::format("user{}@shop{}.example.com", i, i % 500);
      if (i % 2 == 0) {
        parser.parseLine(fmt::format("2026-12-18 10:00:00 {} <= {} H=client.example.com [192.0.2.10]:50322 "
                                     "P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no "
                                     "A=dovecot_login:{} S=2048 id=x@y", id, from, from));
        stringBytes += Bytes(from.size()) + Bytes(18) + Bytes(10) + Bytes(33) + Bytes(7) + Bytes(13);
      } else {
        parser.parseLine(fmt::format("2026-12-18 10:00:00 [{}] cwd=/home/acct{}/public_html/wp-content 3 args: "
                                     "/usr/sbin/sendmail -t -i", 1000 + i, i % 500));
        parser.parseLine(fmt::format("2026-12-18 10:00:00 [{}] {} <= {} U=acct{} P=local S=2048 T=\"Hi\"",
                                     1000 + i, id, from, i % 500));
        stringBytes += Bytes(from.size()) + Bytes(7) + Bytes(5) + Bytes(7) +
                       Bytes(fmt::format("/home/acct{}/public_html/wp-content", i % 500).size());
      }
      stringBytes += Bytes(id.size());
    }
    held = parser.messageCount();
    Report("exim", held, RSSKiB() - before, stringBytes);
  }
  return 0;
}
