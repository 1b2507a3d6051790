/*
 * Serves the metrics text and two health probes over HTTP, trying again with growing waits while
 * the server can't listen. The router knows the daemon only through two probe functions, which
 * metricsServer binds to isHealthy and isReady, so each probe request reads the current state.
 * Once Serve returns, the task ends and does not listen again.
 */
#include "daemon/metrics_server.h"

#include <algorithm>

#include "core/log.h"
#include "daemon/daemon.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"

namespace talvo::daemon {

namespace {

// The body has no content type of its own: the server's default applies.
http::ServerResponse Health(int status, const char* body) {
  http::ServerResponse r;
  r.status = status;
  r.body = body;
  return r;
}

}  // namespace

http::Router MetricsRouter(HealthProbes probes) {
  http::Router router;
  router.Handle("GET", "/metrics", [](const http::ServerRequest&) {
    http::ServerResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    r.body = metrics::ExpositionText() + metrics::ProcessExpositionText();
    return r;
  });
  // The probe is copied into the handler, which is called after this function and its argument are
  // gone.
  router.Handle("GET", "/healthz", [healthy = probes.healthy](const http::ServerRequest&) {
    return healthy() ? Health(200, R"({"status":"ok"})") : Health(503, R"({"status":"not started"})");
  });
  router.Handle("GET", "/readyz", [ready = probes.ready](const http::ServerRequest&) {
    return ready() ? Health(200, R"({"status":"ready"})") : Health(503, R"({"status":"not ready"})");
  });
  return router;
}

namespace {

// With these limits, 4 MiB in flight is room for 64 bodies of the full 64 KiB.
constexpr size_t kMetricsMaxBodyBytes = size_t{64} << 10;
constexpr uint64_t kMetricsMaxInflightBytes = uint64_t{4} << 20;

}  // namespace

void Daemon::metricsServer(const Context& ctx) {
  // Copied once, so every retry uses the address that was set when the task started.
  const std::string addr = cfg_.metrics.addr;
  Duration backoff = options_.metrics_initial_backoff;
  for (;;) {
    log::Info("metrics server listening", {{"addr", addr}});
    http::ServerOptions server_options;
    server_options.addr = addr;
    // Its routes take no body: a small memory budget of its own, apart from
    // the webhook port's, bounds what requests in flight may hold.
    server_options.max_body_bytes = kMetricsMaxBodyBytes;
    server_options.max_inflight_bytes = kMetricsMaxInflightBytes;
    auto server = http::Server::Listen(
        server_options, MetricsRouter({[this] { return isHealthy(); }, [this] { return isReady(); }}));
    if (server) {
      (*server)->Serve(ctx, options_.metrics_shutdown_grace);
      return;
    }
    log::Error("metrics server failed, retrying", {{"error", server.error()}, {"backoff", backoff}});
    if (!ctx.WaitFor(backoff)) return;
    // With the default options the waits are 1, 2, 4, 8 and 16 seconds, then 30 each time.
    backoff = std::min(backoff * 2, options_.metrics_max_backoff);
  }
}

}  // namespace talvo::daemon
