// A fast loopback sink for end-to-end benchmarks: plays the ingestion service
// and the control plane over plain HTTP and counts what arrives.
//
//   talvo_bench_sink [--addr 127.0.0.1:0] [--port-file FILE] [--full-batch N]
//                    [--fail-ingest] [--line-marker TEXT]
//
// Routes:
//   POST /ingest              counts the "event_id" keys of the batch and
//                             answers {"accepted":N,"duplicates":0}; while
//                             ingest is refused, answers 503 and counts the
//                             batch as refused instead
//   POST /fail-ingest/on, POST /fail-ingest/off
//                             starts or stops refusing ingest (--fail-ingest
//                             starts the sink refusing)
//   POST /api/agent/heartbeat {"status":"ok"}
//   GET  /api/agent/poll      {"actions":[],"config_update":null}
//   POST /api/agent/ack/{id}, POST /api/agent/result/{id}: {"status":"ok"}
//   POST /lines               counts the line-feed separated records of the
//                             body (for a log shipper's HTTP output), and
//                             those containing the --line-marker text
//   GET  /count               the running totals as one JSON object
//   GET  /arrivals            the arrival times of every heartbeat and poll:
//                             {"heartbeats":[ns,...],"polls":[ns,...]}
//
// Times are CLOCK_REALTIME nanoseconds, so that a driver script can compare
// them with its own `date +%s%N`. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/file.h"
#include "http/server.h"

namespace {

int64_t RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Occurrences of `needle` in `hay`, not overlapping.
int64_t CountOf(std::string_view hay, std::string_view needle) {
  int64_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Records separated by line feeds; a last record without one counts too.
int64_t CountRecords(std::string_view body) {
  if (body.empty()) return 0;
  int64_t n = CountOf(body, "\n");
  return body.back() == '\n' ? n : n + 1;
}

// Records (as CountRecords sees them) that contain `marker`.
int64_t CountMarkedRecords(std::string_view body, std::string_view marker) {
  int64_t n = 0;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view record = body.substr(0, end);
    if (record.find(marker) != std::string_view::npos) ++n;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return n;
}

// Arrival times of periodic calls, so that a driver can check their schedule.
class Arrivals {
 public:
  void Add(int64_t ns) {
    std::lock_guard lock(mu_);
    times_.push_back(ns);
  }
  std::string JSON() const {
    std::lock_guard lock(mu_);
    return fmt::format("[{}]", fmt::join(times_, ","));
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> times_;
};

struct Totals {
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> ingests{0};
  std::atomic<int64_t> refused_ingests{0};
  std::atomic<int64_t> refused_events{0};
  std::atomic<bool> fail_ingest{false};
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> line_posts{0};
  std::string line_marker;
  std::atomic<int64_t> lines_marked{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> heartbeats{0};
  std::atomic<int64_t> polls{0};
  std::atomic<int64_t> first_ns{0};
  std::atomic<int64_t> last_ns{0};
  // The first and the last post of at least `full_batch` records (events on
  // /ingest, records on /lines): when each arrived and the total with it. A
  // sender's last, partial batch waits for its batch interval: the last full
  // one marks how far the stream got before that wait; from the first full
  // one on, the stream runs without the sender's start-up.
  struct FullBatches {
    std::atomic<int64_t> last_ns{0};
    std::atomic<int64_t> at_last{0};
    std::atomic<int64_t> first_ns{0};
    std::atomic<int64_t> at_first{0};

    // A full batch arrived; `total` counts the records with it.
    void Record(int64_t total) {
      int64_t now = RealtimeNanos();
      last_ns = now;
      at_last = total;
      int64_t none = 0;
      if (first_ns.compare_exchange_strong(none, now)) at_first = total;
    }
  };
  int64_t full_batch = 0;
  FullBatches full_events;
  FullBatches full_lines;
  Arrivals heartbeat_times;
  Arrivals poll_times;

  void Arrived(int64_t body_bytes) {
    int64_t now = RealtimeNanos();
    int64_t zero = 0;
    first_ns.compare_exchange_strong(zero, now);
    // Keep the latest time even when two handlers race.
    int64_t prev = last_ns.load();
    while (prev < now && !last_ns.compare_exchange_weak(prev, now)) {
    }
    bytes += body_bytes;
  }

  std::string JSON() const {
    return fmt::format(
        "{{\"events\":{},\"ingests\":{},\"refused_ingests\":{},\"refused_events\":{},"
        "\"lines\":{},\"line_posts\":{},\"lines_marked\":{},\"bytes\":{},"
        "\"heartbeats\":{},\"polls\":{},\"first_ns\":{},\"last_ns\":{},\"full_ns\":{},"
        "\"events_at_full\":{},\"lines_full_ns\":{},\"lines_at_full\":{},\"first_full_ns\":{},"
        "\"events_at_first_full\":{},\"lines_first_full_ns\":{},\"lines_at_first_full\":{}}}\n",
        events.load(), ingests.load(), refused_ingests.load(), refused_events.load(), lines.load(),
        line_posts.load(), lines_marked.load(), bytes.load(), heartbeats.load(), polls.load(),
        first_ns.load(), last_ns.load(), full_events.last_ns.load(), full_events.at_last.load(),
        full_lines.last_ns.load(), full_lines.at_last.load(), full_events.first_ns.load(),
        full_events.at_first.load(), full_lines.first_ns.load(), full_lines.at_first.load());
  }
};

talvo::http::ServerResponse JSONAnswer(int status, std::string body) {
  talvo::http::ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

talvo::http::Router MakeRouter(Totals& t) {
  using talvo::http::ServerRequest;
  talvo::http::Router router;
  router.Handle("POST", "/ingest", [&t](const ServerRequest& r) {
    if (r.body_truncated) return JSONAnswer(413, "{\"error\":\"batch too large\"}");
    int64_t n = CountOf(r.body, "\"event_id\"");
    if (t.fail_ingest) {
      ++t.refused_ingests;
      t.refused_events += n;
      return JSONAnswer(503, "{\"error\":\"ingest refused\"}");
    }
    int64_t total = t.events += n;
    ++t.ingests;
    t.Arrived(static_cast<int64_t>(r.body.size()));
    if (t.full_batch > 0 && n >= t.full_batch) t.full_events.Record(total);
    return JSONAnswer(200, fmt::format("{{\"accepted\":{},\"duplicates\":0}}", n));
  });
  router.Handle("POST", "/lines", [&t](const ServerRequest& r) {
    int64_t n = CountRecords(r.body);
    int64_t total = t.lines += n;
    if (!t.line_marker.empty()) t.lines_marked += CountMarkedRecords(r.body, t.line_marker);
    ++t.line_posts;
    t.Arrived(static_cast<int64_t>(r.body.size()));
    if (t.full_batch > 0 && n >= t.full_batch) t.full_lines.Record(total);
    return JSONAnswer(200, "{\"status\":\"ok\"}");
  });
  router.Handle("POST", "/api/agent/heartbeat", [&t](const ServerRequest&) {
    ++t.heartbeats;
    t.heartbeat_times.Add(RealtimeNanos());
    return JSONAnswer(200, "{\"status\":\"ok\"}");
  });
  router.Handle("GET", "/api/agent/poll", [&t](const ServerRequest&) {
    ++t.polls;
    t.poll_times.Add(RealtimeNanos());
    return JSONAnswer(200, "{\"actions\":[],\"config_update\":null}");
  });
  auto ok = [](const ServerRequest&) { return JSONAnswer(200, "{\"status\":\"ok\"}"); };
  router.Handle("POST", "/api/agent/ack/{id}", ok);
  router.Handle("POST", "/api/agent/result/{id}", ok);
  router.Handle("POST", "/fail-ingest/{state}", [&t](const ServerRequest& r) {
    if (r.wildcard != "on" && r.wildcard != "off") return JSONAnswer(404, "{\"error\":\"on or off\"}");
    t.fail_ingest = r.wildcard == "on";
    return JSONAnswer(200, "{\"status\":\"ok\"}");
  });
  router.Handle("GET", "/count", [&t](const ServerRequest&) { return JSONAnswer(200, t.JSON()); });
  router.Handle("GET", "/arrivals", [&t](const ServerRequest&) {
    return JSONAnswer(200, fmt::format("{{\"heartbeats\":{},\"polls\":{}}}\n", t.heartbeat_times.JSON(),
                                       t.poll_times.JSON()));
  });
  return router;
}

int Usage() {
  std::fprintf(stderr,
               "usage: talvo_bench_sink [--addr HOST:PORT] [--port-file FILE] [--full-batch N]\n"
               "                        [--fail-ingest] [--line-marker TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string port_file;
  int64_t full_batch = 0;
  bool fail_ingest = false;
  std::string line_marker;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--full-batch" && i + 1 < argc) {
      full_batch = std::atoll(argv[++i]);
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (a == "--fail-ingest") {
      fail_ingest = true;
    } else if (a == "--line-marker" && i + 1 < argc) {
      line_marker = argv[++i];
    } else {
      return Usage();
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Totals totals;
  totals.full_batch = full_batch;
  totals.fail_ingest = fail_ingest;
  totals.line_marker = line_marker;
  talvo::http::ServerOptions opts;
  opts.addr = addr;
  opts.max_body_bytes = 256u << 20;  // a full batch of 10000 events is ~6 MB
  opts.connection_limit = 64;
  auto server = talvo::http::Server::Listen(opts, MakeRouter(totals));
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::string port = std::to_string((*server)->Port());
  if (!port_file.empty()) {
    if (auto st = talvo::WriteFileAtomic(port_file, port + "\n", 0644); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "sink listening on %s\n", (*server)->Addr().c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Shutdown(std::chrono::seconds(2));
  std::fputs(totals.JSON().c_str(), stdout);
  return 0;
}
