// A deterministic generator of realistic Postfix logs: submissions with SASL,
// local pickups, one to four recipients per message, deliveries that are sent,
// deferred (and retried) or bounced, NOQUEUE rejects and connection noise.
// About four lines per delivery. The same seed always gives the same text.
//
//   PostfixLogGenerator gen(42);
//   std::string text = gen.Lines(1'000'000);   // exactly that many lines
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace talvo::bench {

class PostfixLogGenerator {
 public:
  explicit PostfixLogGenerator(uint64_t seed = 1) : rng_(seed) {}

  // Appends the lines of the next message (or a reject) to `out`, each ending
  // in a line feed; returns the number of lines and adds the number of
  // delivery lines to `deliveries`.
  size_t NextMessage(std::vector<std::string>& out, size_t& deliveries) {
    size_t before = out.size();
    tick();
    if (pick(20) == 0) {
      add(out, "smtpd", fmt::format("NOQUEUE: reject: RCPT from unknown[203.0.113.{}]: 554 5.7.1 <u{}@example.net>: "
                                    "Relay access denied; from=<spam{}@example.org> to=<u{}@example.net> "
                                    "proto=ESMTP helo=<bad{}.example.org>",
                                    pick(250) + 1, pick(1000), pick(1000), pick(1000), pick(100)));
      return out.size() - before;
    }
    std::string qid = queueID();
    std::string sender = fmt::format("user{}@{}", pick(5000), kDomains[pick(kDomains.size())]);
    int client = static_cast<int>(pick(250)) + 1;
    if (pick(3) != 0) {
      add(out, "smtpd", fmt::format("{}: client=host{}.example.com[192.0.2.{}], sasl_method={}, sasl_username={}", qid,
                                    client, client, pick(2) ? "PLAIN" : "LOGIN", sender));
    } else {
      add(out, "pickup", fmt::format("{}: uid={} from=<user{}>", qid, 1000 + pick(50), pick(5000)));
    }
    add(out, "cleanup", fmt::format("{}: message-id=<{}.{}@mail.example.com>", qid, counter_, qid));
    size_t rcpts = 1 + (pick(4) == 0 ? pick(4) : 0);
    add(out, "qmgr", fmt::format("{}: from=<{}>, size={}, nrcpt={} (queue active)", qid, sender, 500 + pick(200000),
                                 rcpts));
    for (size_t i = 0; i < rcpts; ++i) {
      std::string rcpt = fmt::format("rcpt{}@{}", pick(20000), kDomains[pick(kDomains.size())]);
      int relay = static_cast<int>(pick(250)) + 1;
      uint64_t outcome = pick(20);
      double delay = 0.1 + static_cast<double>(pick(3000)) / 1000.0;
      if (outcome == 0) {
        add(out, "smtp", fmt::format("{}: to=<{}>, relay=mx{}.example.net[198.51.100.{}]:25, delay={:.2f}, "
                                     "delays=0.1/0.01/0.5/0.2, dsn=4.2.0, status=deferred (host mx{}.example.net"
                                     "[198.51.100.{}] said: 450 4.2.0 <{}>: Recipient address rejected: Greylisted "
                                     "(in reply to RCPT TO command))",
                                     qid, rcpt, relay, relay, delay, relay, relay, rcpt));
        ++deliveries;
      } else if (outcome == 1) {
        add(out, "smtp", fmt::format("{}: to=<{}>, relay=mx{}.example.net[198.51.100.{}]:25, delay={:.2f}, "
                                     "delays=0.1/0.01/0.5/0.2, dsn=5.1.1, status=bounced (host mx{}.example.net"
                                     "[198.51.100.{}] said: 550 5.1.1 <{}>: User unknown (in reply to RCPT TO "
                                     "command))",
                                     qid, rcpt, relay, relay, delay, relay, relay, rcpt));
        ++deliveries;
      }
      add(out, "smtp", fmt::format("{}: to=<{}>, relay=mx{}.example.net[198.51.100.{}]:25, delay={:.2f}, "
                                   "delays=0.1/0.01/0.5/0.2, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as {})",
                                   qid, rcpt, relay, relay, delay + 1, queueID()));
      ++deliveries;
    }
    add(out, "qmgr", fmt::format("{}: removed", qid));
    return out.size() - before;
  }

  // Exactly `n` lines (the last message may be cut short), joined with line
  // feeds; `deliveries` receives the number of delivery lines among them.
  std::string Lines(size_t n, size_t* deliveries = nullptr) {
    std::vector<std::string> lines;
    size_t count = 0;
    while (lines.size() < n) {
      std::vector<std::string> msg;
      size_t d = 0;
      NextMessage(msg, d);
      for (std::string& l : msg) {
        if (lines.size() == n) break;
        if (l.find("status=") != std::string::npos) ++count;
        lines.push_back(std::move(l));
      }
    }
    std::string text;
    for (const std::string& l : lines) text += l;
    if (deliveries) *deliveries = count;
    return text;
  }

 private:
  static constexpr std::array<const char*, 6> kDomains = {"example.com", "example.net", "example.org",
                                                          "mail.example.com", "lists.example.org",
                                                          "shop.example.net"};

  uint64_t pick(uint64_t n) { return rng_() % n; }
  void tick() {
    ++counter_;
    if (pick(3) == 0) ++second_;
  }
  std::string queueID() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string id(10, '0');
    for (char& c : id) c = kHex[pick(16)];
    return id;
  }
  void add(std::vector<std::string>& out, const char* service, const std::string& rest) {
    uint64_t s = second_ % 86400;
    out.push_back(fmt::format("May {:2} {:02}:{:02}:{:02} mail postfix/{}[{}]: {}\n", 14 + second_ / 86400 % 10,
                              s / 3600, s / 60 % 60, s % 60, service, 1000 + pick(9000), rest));
  }

  std::mt19937_64 rng_;
  uint64_t counter_ = 0;
  uint64_t second_ = 0;
};

// The lines of `text`, without their newlines.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace talvo::bench
