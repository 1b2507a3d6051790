// The metrics and health endpoints: "/metrics", "/healthz" and "/readyz".
#pragma once

#include <functional>

#include "http/server.h"

namespace talvo::daemon {

struct HealthProbes {
  std::function<bool()> healthy;  // all tasks started
  std::function<bool()> ready;    // a collector running and the last heartbeat succeeded
};

// The three routes (GET and HEAD; other methods 405, other paths 404):
//   /metrics  200, the process registry in the Prometheus text format
//   /healthz  200 {"status":"ok"} or 503 {"status":"not started"}
//   /readyz   200 {"status":"ready"} or 503 {"status":"not ready"}
http::Router MetricsRouter(HealthProbes probes);

}  // namespace talvo::daemon
