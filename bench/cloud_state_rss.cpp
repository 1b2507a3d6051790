// Size of a cloud poller's saved state and the memory its identities take:
// `rows` delivered rows remembered (and `held` message trace rows held), the
// state encoded as the poller writes it after each poll.
//
//   talvo_bench_cloud_state_rss <rows> [held] [out-file]
//
// Rows remembered = rows dated within lookback + poll interval + lag of now:
// 200,000 messages a day with the defaults (2h + 5m + 10m) is 18,750; three
// times that at a peak hour 56,250; kMaxSeenRows is the bound. Prints the
// peak RSS before and after, and the file's size. One run per process.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/poll_state.h"
#include "cloud/poll_window.h"
#include "core/file.h"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rows> [held] [out-file]\n", argv[0]);
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const long held = argc > 2 ? std::atol(argv[2]) : 0;
  const std::string out = argc > 3 ? argv[3] : "/tmp/talvo-cloud-state-bench.state";
  const long before = PeakKiB();
  const talvo::Time now = talvo::FromUnix(1767261600);
  talvo::cloud::PollWindow window(talvo::FromUnix(1767261600 - 3 * 3600),
                                  {.lag = std::chrono::minutes(10), .lookback = std::chrono::hours(2)});
  for (long i = 0; i < rows; ++i) {
    // A source key as the message trace makes it: trace id, recipient, status.
    std::string key = fmt::format("m365|{:08x}-1111-2222-3333-{:012x}|rcpt{}@dest.example|delivered", i, i * 7, i);
    window.Delivered(talvo::FromUnix(1767261600 - 8100 + (i * 8100) / std::max(rows, 1L)),
                     talvo::cloud::DigestOf(key), now);
  }
  nlohmann::json held_rows = nlohmann::json::array();
  for (long i = 0; i < held; ++i) {
    held_rows.push_back({{"id", fmt::format("{:08x}-1111-2222-3333-444444444444", i)},
                         {"receivedDateTime", "2026-01-01T09:58:07Z"},
                         {"senderAddress", "someone.sending@corp.example"},
                         {"recipientAddress", fmt::format("rcpt{}@dest.example", i)},
                         {"status", "pending"},
                         {"messageId", fmt::format("<{}@corp.example>", i)},
                         {"size", 31234},
                         {"fromIP", "203.0.113.7"},
                         {"toIP", "198.51.100.25"},
                         {"firstSeen", "2026-01-01T10:00:00Z"}});
  }
  const long after_rows = PeakKiB();
  std::string text = talvo::cloud::EncodePollState({.collector = "m365", .account = "tenant"}, window.Snapshot(),
                                                   held_rows, now);
  if (auto st = talvo::WriteFileAtomic(out, text, 0600); !st) {
    std::fprintf(stderr, "write: %s\n", st.error().Message().c_str());
    return 1;
  }
  fmt::print("rows {} held {}: state file {} bytes ({:.1f} MiB); peak RSS {} KiB before, {} KiB with the rows "
             "remembered, {} KiB after encoding\n",
             rows, held, text.size(), text.size() / 1048576.0, before, after_rows, PeakKiB());
  return 0;
}
