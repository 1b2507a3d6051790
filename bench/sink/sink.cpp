// A fast loopback sink for end-to-end benchmarks: plays the ingestion service
// and the control plane over plain HTTP and counts what arrives.
//
//   talvo_bench_sink [--addr 127.0.0.1:0] [--port-file FILE]
//
// Routes:
//   POST /ingest              counts the "event_id" keys of the batch and
//                             answers {"accepted":N,"duplicates":0}
//   POST /api/agent/heartbeat {"status":"ok"}
//   GET  /api/agent/poll      {"actions":[],"config_update":null}
//   POST /api/agent/ack/{id}, POST /api/agent/result/{id}: {"status":"ok"}
//   POST /lines               counts the line-feed separated records of the
//                             body (for a log shipper's HTTP output)
//   GET  /count               the running totals as one JSON object
//
// Times in /count are CLOCK_REALTIME nanoseconds, so that a driver script can
// compare them with its own `date +%s%N`. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

struct Totals {
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> ingests{0};
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> line_posts{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> heartbeats{0};
  std::atomic<int64_t> polls{0};
  std::atomic<int64_t> first_ns{0};
  std::atomic<int64_t> last_ns{0};
  // The last ingest of at least `full_batch` events: when it arrived and the
  // event total with it. A sender's last, partial batch waits for its batch
  // interval; this marks how far the stream got before that wait.
  int64_t full_batch = 0;
  std::atomic<int64_t> full_ns{0};
  std::atomic<int64_t> events_at_full{0};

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
        "{{\"events\":{},\"ingests\":{},\"lines\":{},\"line_posts\":{},\"bytes\":{},"
        "\"heartbeats\":{},\"polls\":{},\"first_ns\":{},\"last_ns\":{},\"full_ns\":{},"
        "\"events_at_full\":{}}}\n",
        events.load(), ingests.load(), lines.load(), line_posts.load(), bytes.load(),
        heartbeats.load(), polls.load(), first_ns.load(), last_ns.load(), full_ns.load(),
        events_at_full.load());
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
    int64_t total = t.events += n;
    ++t.ingests;
    t.Arrived(static_cast<int64_t>(r.body.size()));
    if (t.full_batch > 0 && n >= t.full_batch) {
      t.full_ns = RealtimeNanos();
      t.events_at_full = total;
    }
    return JSONAnswer(200, fmt::format("{{\"accepted\":{},\"duplicates\":0}}", n));
  });
  router.Handle("POST", "/lines", [&t](const ServerRequest& r) {
    t.lines += CountRecords(r.body);
    ++t.line_posts;
    t.Arrived(static_cast<int64_t>(r.body.size()));
    return JSONAnswer(200, "{\"status\":\"ok\"}");
  });
  router.Handle("POST", "/api/agent/heartbeat", [&t](const ServerRequest&) {
    ++t.heartbeats;
    return JSONAnswer(200, "{\"status\":\"ok\"}");
  });
  router.Handle("GET", "/api/agent/poll", [&t](const ServerRequest&) {
    ++t.polls;
    return JSONAnswer(200, "{\"actions\":[],\"config_update\":null}");
  });
  auto ok = [](const ServerRequest&) { return JSONAnswer(200, "{\"status\":\"ok\"}"); };
  router.Handle("POST", "/api/agent/ack/{id}", ok);
  router.Handle("POST", "/api/agent/result/{id}", ok);
  router.Handle("GET", "/count", [&t](const ServerRequest&) { return JSONAnswer(200, t.JSON()); });
  return router;
}

int Usage() {
  std::fprintf(stderr, "usage: talvo_bench_sink [--addr HOST:PORT] [--port-file FILE] [--full-batch N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string port_file;
  int64_t full_batch = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--full-batch" && i + 1 < argc) {
      full_batch = std::atoll(argv[++i]);
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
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
