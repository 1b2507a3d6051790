// Reader of the Prometheus text exposition that `status` fetches from the
// daemon's metrics server.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace talvo::promparse {

// Metric name -> value of its last sample. Comment and blank lines are
// skipped, and so are lines that are not "name[{labels}] value" with a plain
// decimal value (a trailing timestamp, +Inf, NaN).
std::map<std::string, double> Parse(std::string_view text);

}  // namespace talvo::promparse
