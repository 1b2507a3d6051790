// ParserOptions: how a collector configures the message parser it builds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/duration.h"

namespace talvo::logs {

// The bounds of a parser's table of held messages: an entry goes when its
// message is older than `maxAge` (the MTA's queue lifetime), and the oldest
// goes when more than `maxEntries` are held.
struct HeldLimits {
  static constexpr Duration kDefaultMaxAge = std::chrono::hours(24 * 5);
  static constexpr size_t kDefaultMaxEntries = 200'000;
  Duration maxAge = kDefaultMaxAge;        // > 0
  size_t maxEntries = kDefaultMaxEntries;  // > 0
};

struct ParserOptions {
  HeldLimits limits;
  // The collector's type, the label of the parser's metrics; "" counts in
  // no metric (tests, benchmarks).
  std::string collector;
  // Exim on cPanel: attribute locally submitted messages to the hosting
  // account and script directory (see exim.h).
  bool cpanel = false;
};

}  // namespace talvo::logs
