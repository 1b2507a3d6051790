/*
 * Puts requests straight into the metrics router, so status codes and bodies are checked without a
 * socket or a running server. The health and readiness answers come from two callbacks given to
 * the router when it is built.
 */
#include "daemon/metrics_server.h"

#include <atomic>

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace talvo::daemon {
namespace {

http::ServerResponse Ask(const http::Router& router, const char* method, const char* path) {
  http::ServerRequest req;
  req.method = method;
  req.path = path;
  return router.Dispatch(req);
}

TEST(MetricsRouterTest, HealthAndReadinessBodiesFollowTheProbes) {
  std::atomic<bool> healthy{false}, ready{false};
  // The callbacks read the atomics on each call, so one router can serve all the cases while the
  // loop changes the flags underneath it.
  http::Router router = MetricsRouter({[&] { return healthy.load(); }, [&] { return ready.load(); }});

  struct Case {
    bool healthy, ready;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {false, false, "/healthz", 503, R"({"status":"not started"})"},
      {true, false, "/healthz", 200, R"({"status":"ok"})"},
      {true, false, "/readyz", 503, R"({"status":"not ready"})"},
      {true, true, "/readyz", 200, R"({"status":"ready"})"},
  };
  for (const Case& tc : cases) {
    healthy = tc.healthy;
    ready = tc.ready;
    http::ServerResponse r = Ask(router, "GET", tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
    EXPECT_TRUE(r.headers.empty()) << "health answers set no content type of their own";
  }
}

TEST(MetricsRouterTest, MetricsWrongMethodAndUnknownPath) {
  metrics::New();
  http::Router router = MetricsRouter({[] { return true; }, [] { return true; }});
  http::ServerResponse metrics = Ask(router, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("# TYPE talvo_agent_events_collected_total counter"), std::string::npos);
  // A known path asked with the wrong method gives 405, which keeps it distinct from an unknown
  // path with 404.
  EXPECT_EQ(Ask(router, "POST", "/healthz").status, 405);
  EXPECT_EQ(Ask(router, "GET", "/nothing").status, 404);
}

}  // namespace
}  // namespace talvo::daemon
