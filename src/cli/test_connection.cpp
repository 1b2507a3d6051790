// The `test-connection` command: can this machine reach the ingestion
// service and the control plane with the agent's credentials, and over what.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/commands.h"
#include "cli/status.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/time.h"
#include "http/client.h"

namespace talvo::cli {
namespace {

// One target's outcome, filled by testEndpoint(). `error` alone decides between success and
// failure; `status_code` stays 0 when no answer arrived.
struct endpointResult {
  std::string name;
  std::string url;
  long status_code = 0;
  Duration latency{};
  std::string tls_version;        // empty without TLS
  std::optional<Time> cert_expiry;  // the leaf certificate's, when presented
  std::string error;              // empty on success
};

http::ClientOptions clientOptions() {
  http::ClientOptions options{.timeout = std::chrono::seconds(10)};
  // Extra trusted roots, as the daemon takes them (test and private CAs).
  if (const char* ca = std::getenv("TALVO_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    options.extra_ca_file = ca;
  }
  return options;
}

// Sends one request with the agent's bearer token. Only a failure to set up the client or to get
// an answer becomes `error`; an HTTP status such as 401 is recorded and left for
// printEndpointResult() to judge.
endpointResult testEndpoint(const std::string& name, const std::string& url, const std::string& bearer) {
  endpointResult r{.name = name, .url = url};
  auto client = http::Client::New(clientOptions());
  if (!client) {
    r.error = client.error().Message();
    return r;
  }
  http::Request req{.url = url,
                    .headers = {{"Authorization", "Bearer " + bearer},
                                {"User-Agent", "talvo-agent/test-connection"}}};
  http::Trace trace;
  auto start = std::chrono::steady_clock::now();
  auto resp = (*client)->Do(Context::Background(), req, &trace);
  // Prefers the traced time to the response headers, which leaves out reading the body. If the
  // trace has none, the time of the whole call is used, so a failed request has a latency too.
  r.latency = trace.time_to_headers > Duration::zero()
                  ? trace.time_to_headers
                  : std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  if (!resp) {
    r.error = resp.error().Message();
    return r;
  }
  r.status_code = resp->status;
  if (trace.tls) {
    r.tls_version = http::TLSVersionName(trace.tls_version);
    // The first certificate presented is the server's own; those after it belong to its chain.
    if (!trace.peer_certificates.empty()) r.cert_expiry = trace.peer_certificates.front().not_after;
  }
  return r;
}

// The UTC calendar date. Flooring goes to the earlier day even before 1970, where plain truncation
// would land a day late: one hour before the epoch gives 1969-12-31.
std::string civilDate(const Time& t) {
  auto days = std::chrono::floor<std::chrono::days>(t.instant);
  std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Names are padded to 14 columns plus a space, which is why the detail lines are indented by 15.
void printEndpointResult(const endpointResult& r) {
  std::string name = r.name + ":";
  if (!r.error.empty()) {
    fmt::print("{:<14} FAIL  {}\n               URL: {}\n", name, r.error, r.url);
    return;
  }
  // An HTTP error still proves that the server was reached, so 404 prints "WARN (HTTP 404)" and
  // not FAIL.
  std::string verdict = r.status_code >= 400 ? fmt::format("WARN (HTTP {})", r.status_code) : "OK";
  fmt::print("{:<14} {}\n", name, verdict);
  fmt::print("               URL:     {}\n", r.url);
  fmt::print("               Latency: {}\n", FormatDuration(RoundDuration(r.latency, std::chrono::milliseconds(1))));
  if (!r.tls_version.empty()) fmt::print("               TLS:     {}\n", r.tls_version);
  if (r.cert_expiry) {
    // Negative once the certificate has expired. It is rounded to whole days with halves away from
    // zero, so 36 hours left are shown as 48 hours' worth.
    Duration left = r.cert_expiry->instant - NowUTC().instant;
    fmt::print("               Cert:    expires {} ({})\n", civilDate(*r.cert_expiry),
               FormatDuration(RoundDuration(left, std::chrono::hours(24))));
  }
}

}  // namespace

int RunTestConnection(std::vector<std::string> args) {
  auto cfg = LoadCLIConfig(ResolveConfigPath(args));
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    return 1;
  }
  // `url` refers into *cfg, so the configuration must outlive this array.
  struct Target {
    const char* name;
    const std::string& url;
  } targets[] = {{"Ingestion", cfg->ingestion_url}, {"Control Plane", cfg->control_plane_url}};
  bool failed = false;
  for (const Target& t : targets) {
    // A target without a URL is reported but does not count as a failure.
    if (t.url.empty()) {
      fmt::print("{:<14} SKIP  (not configured)\n", std::string(t.name) + ":");
      continue;
    }
    endpointResult r = testEndpoint(t.name, t.url, cfg->BearerToken());
    printEndpointResult(r);
    // The loop goes on after a failure so that both targets are reported. WARN does not set the
    // flag, so the exit code is 1 only if a configured target gave no answer.
    failed = failed || !r.error.empty();
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace talvo::cli
