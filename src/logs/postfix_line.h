// The two Postfix line shapes read on every line, matched by hand.
//
// Every log line is tested for the queue-line shape, and every delivery line
// for the delivery shape; as PCRE2 searches these cost about 130 ns per line
// and 380 ns per delivery line, most of the parser's time. The sender and
// SASL lines come once per message, at about 100 ns a search. These functions
// find exactly what the searches below find (leftmost match, the same
// groups), in a few scans with memchr and a byte-class table:
//
//   queue:    postfix(?:-\w+)?/(?:\w+/)?\w+\[\d+\]:\s+([0-9A-Za-z]+):\s+(.*)
//   delivery: to=<([^>]*)>,\s+relay=(?:([^\[]*)\[([^\]]+)\]:(\d+)|(none),).*?delay=([0-9.]+).*?status=(\w+)\s*\((.+)\)
//   sender:   from=<([^>]*)>,\s+size=(\d+)
//   SASL:     sasl_method=([\w-]+)
//
// with PCRE2's default (ASCII) classes: \w is [0-9A-Za-z_], \s is space, \t,
// \n, \v, \f and \r, and "." is any byte but \n. A test compares them with
// the searches on generated lines.
//
// Both take time linear in the line's length, where a backtracking search can
// go quadratic on a hostile line.
#pragma once

#include <string_view>

namespace talvo::logs {

struct PostfixQueueLine {
  std::string_view program;  // the word before "[pid]": smtp, lmtp, local, ...
  std::string_view queueID;
  std::string_view rest;  // after the queue ID's ": ", up to a \n
};

struct PostfixDelivery {
  std::string_view recipient;  // between "to=<" and ">"
  std::string_view relayName;     // "none" for an attempt that reached no relay
  std::string_view relayAddress;  // between "[" and "]"; empty for relay=none
  std::string_view relayPort;     // empty for relay=none
  std::string_view delay;
  std::string_view status;
  std::string_view reply;  // between the "(" after the status and the last ")"
};

struct PostfixSenderSize {
  std::string_view sender;  // between "from=<" and ">"
  std::string_view size;    // the digits after "size="
};

bool MatchPostfixQueueLine(std::string_view line, PostfixQueueLine& out);
bool MatchPostfixDelivery(std::string_view text, PostfixDelivery& out);
bool MatchPostfixSenderSize(std::string_view text, PostfixSenderSize& out);
// The SASL mechanism: letters, digits, "_" and "-" after "sasl_method=".
bool MatchPostfixSaslMethod(std::string_view text, std::string_view& method);

}  // namespace talvo::logs
