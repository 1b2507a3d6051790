// The `status` command: the running daemon's health, readiness and key
// counters, read from its local metrics server.
#include "cli/status.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/commands.h"
#include "core/context.h"
#include "http/client.h"
#include "json/writer.h"
#include "promparse/promparse.h"

namespace talvo::cli {
namespace {

// Outcome of one query() run, which toJSON() and printText() only read. The two flags stay false
// when a probe fails for whatever reason, and a filled `error` means the metrics could not be
// fetched.
struct statusResult {
  bool healthy = false;
  bool ready = false;
  std::map<std::string, double> metrics;
  std::string agent_id;
  std::string endpoint;
  std::string error;
};

struct MetricLabel {
  const char* name;
  const char* label;
};

// The table's order is the print order of the text form. A metric the daemon does not export is
// skipped there, while the JSON form lists whatever was parsed, named here or not.
constexpr MetricLabel kShownMetrics[] = {
    {"talvo_agent_events_collected_total", "Events collected"},
    {"talvo_agent_events_sent_total", "Events sent"},
    {"talvo_agent_events_buffered", "Events buffered"},
    {"talvo_agent_buffer_size_bytes", "Buffer size"},
    {"talvo_agent_heartbeats_sent_total", "Heartbeats sent"},
    {"talvo_agent_actions_polled_total", "Actions polled"},
    {"talvo_agent_batch_errors_total", "Batch errors"},
};

// The value without its fraction, held to the range of a byte count.
int64_t truncateToInt64(double v) {
  constexpr double kLimit = 9.2e18;  // below 2^63, so the cast is defined
  // Both tests are negated so that NaN, for which every comparison is false, is caught by this
  // first one and never reaches the cast.
  if (!(v > -kLimit)) return static_cast<int64_t>(-kLimit);
  if (!(v < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(v);
}

// A request that fails and an answer with another status, such as 503, both count as false; the
// reason is not kept.
bool answers200(http::Client& client, const std::string& url) {
  auto resp = client.Do(Context::Background(), http::Request{.url = url});
  return resp && resp->status == 200;
}

statusResult query(const CLIConfig& cfg) {
  statusResult r;
  r.endpoint = MetricsEndpoint(cfg.metrics.addr);
  r.agent_id = cfg.agent_id;
  auto client = http::Client::New({.timeout = std::chrono::seconds(5)});
  if (!client) {
    r.error = fmt::format("metrics fetch failed: {}", client.error());
    return r;
  }
  // The probes come one after the other and neither sets `error`, so a daemon that is up but not
  // ready still gets its metrics shown.
  r.healthy = answers200(**client, r.endpoint + "/healthz");
  r.ready = answers200(**client, r.endpoint + "/readyz");
  auto page = (*client)->Do(Context::Background(), http::Request{.url = r.endpoint + "/metrics"});
  if (!page) {
    r.error = fmt::format("metrics fetch failed: {}", page.error());
  } else {
    r.metrics = promparse::Parse(page->body);
  }
  return r;
}

// Builds the object by hand: healthy, ready and endpoint are in every output, while metrics,
// agent_id and error are left out when empty. Each optional member brings its own leading comma,
// so leaving one out keeps the JSON valid.
std::string toJSON(const statusResult& r) {
  auto str = [](std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  };
  std::string out = "{\n";
  out += fmt::format("  \"healthy\": {},\n  \"ready\": {}", r.healthy, r.ready);
  if (!r.metrics.empty()) {
    out += ",\n  \"metrics\": {";
    // The first entry gets only a line break and later ones a comma before it, so no comma trails
    // the last. The map yields the names in sorted order.
    const char* sep = "\n";
    for (const auto& [name, value] : r.metrics) {
      std::string number;
      json::AppendDouble(number, value);
      out += fmt::format("{}    {}: {}", sep, str(name), number);
      sep = ",\n";
    }
    out += "\n  }";
  }
  if (!r.agent_id.empty()) out += ",\n  \"agent_id\": " + str(r.agent_id);
  out += ",\n  \"endpoint\": " + str(r.endpoint);
  if (!r.error.empty()) out += ",\n  \"error\": " + str(r.error);
  out += "\n}\n";
  return out;
}

// The return value is the exit code: 1 when the metrics fetch failed, else 0, even if the lines
// above say DOWN or NOT READY.
int printText(const statusResult& r) {
  fmt::print("Agent:    {}\nEndpoint: {}\n\n", r.agent_id, r.endpoint);
  fmt::print("Health:   {}\nReady:    {}\n", r.healthy ? "OK" : "DOWN", r.ready ? "READY" : "NOT READY");
  if (!r.error.empty()) {
    fmt::print("\nError: {}\n", r.error);
    return 1;
  }
  fmt::print("\n");
  for (const MetricLabel& m : kShownMetrics) {
    auto it = r.metrics.find(m.name);
    if (it == r.metrics.end()) continue;
    std::string label = std::string(m.label) + ":";
    // Comparing through string_view compares the characters; two `const char*` would compare
    // addresses.
    if (std::string_view(m.name) == "talvo_agent_buffer_size_bytes") {
      fmt::print("  {:<20} {}\n", label, FormatBytes(truncateToInt64(it->second)));
    } else {
      fmt::print("  {:<20} {:.0f}\n", label, it->second);
    }
  }
  return 0;
}

}  // namespace

std::string MetricsEndpoint(const std::string& addr) {
  // The last colon splits off the port, since an IPv6 host holds colons of its own.
  size_t colon = addr.rfind(':');
  if (addr.empty() || addr[0] == ':' || colon == std::string::npos) return "http://localhost" + addr;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon);  // ":9092"
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host == "0.0.0.0") return "http://127.0.0.1" + port;
  if (host == "::") return "http://[::1]" + port;
  if (bracketed || host.find(':') != std::string::npos) return "http://[" + host + "]" + port;
  return "http://" + host + port;
}

// Works on the raw counts: 1500 by 1000 gives q=1 and rem=500, twice which reaches 1000, so q
// becomes 2 and the result 2000; -1500 gives -2000. A unit of zero or less returns `d` unchanged,
// which also keeps the division from dividing by zero.
Duration RoundDuration(Duration d, Duration unit) {
  if (unit <= Duration::zero()) return d;
  auto q = d.count() / unit.count();
  auto rem = d.count() % unit.count();
  // In C++ the remainder takes the sign of the dividend, so it is made positive before it is
  // compared with the unit.
  if (rem < 0) rem = -rem;
  if (rem * 2 >= unit.count()) q += d.count() < 0 ? -1 : 1;
  return Duration(q * unit.count());
}

int RunStatus(std::vector<std::string> args) {
  bool as_json = false;
  for (const std::string& a : args) as_json = as_json || a == "--json";
  auto cfg = LoadCLIConfig(ResolveConfigPath(args));
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    return 1;
  }
  if (!cfg->metrics.enabled) {
    std::fputs("error: metrics server is not enabled in config\n"
               "hint:  set metrics.enabled: true and restart the agent\n",
               stderr);
    return 1;
  }
  statusResult r = query(*cfg);
  // The JSON form exits with 0 once the query has run; a script must read `healthy` and `error`
  // from the text instead of the exit code.
  if (as_json) {
    std::string text = toJSON(r);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  return printText(r);
}

}  // namespace talvo::cli
