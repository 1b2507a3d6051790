// Pieces of `status` and `test-connection` that are worth testing on their own.
#pragma once

#include <string>

#include "core/duration.h"

namespace talvo::cli {

// The local URL of the daemon's metrics server for its configured address:
// ":9092" gives "http://localhost:9092"; an address that names every
// interface (0.0.0.0:9092, [::]:9092, :9092) or a host (127.0.0.1:9092,
// [::1]:9092) gives a URL that reaches the same port on this machine.
std::string MetricsEndpoint(const std::string& addr);

// A duration rounded to the nearest `unit` (halves away from zero).
Duration RoundDuration(Duration d, Duration unit);

}  // namespace talvo::cli
