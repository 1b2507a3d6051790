// The saved position of a cloud poller: one JSON file per collector and
// account in the state directory, replaced atomically (write to a temporary
// file, fsync, rename, fsync the directory; mode 0600) after each poll whose
// events are all done with, and read when the poller is built.
//
// {"version":1,"collector":"m365","account":"<tenant id>","saved":"<RFC 3339>",
//  "origin":"<RFC 3339>","watermark":"<RFC 3339>",
//  "open":{"start":..,"end":..,"page":"..","catch_up":false} or null,
//  "seen":"<Base64 of 24 bytes per delivered row (see SeenRows)>",
//  "held":[...collector's own records...]}
//
// Nothing secret is in it: no token or key; rows are named by digests. The
// held rows of the message trace keep what their events need (addresses,
// ids, status), not the subject.
//
// Loading: a missing file starts afresh; a file that cannot be read as a
// state (not JSON, truncated, a member missing or of the wrong type, times
// after now) is logged and renamed aside ("<path>.corrupt-<unix seconds>");
// a file of another version, collector or account is logged and not used.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/poll_window.h"
#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

inline constexpr int kPollStateVersion = 1;
// State files are read up to this size (a million rows remembered take 32 MB).
inline constexpr size_t kMaxPollStateBytes = 64u << 20;

struct PollStateOwner {
  std::string collector;  // "m365", "gworkspace"
  std::string account;    // the tenant id or the delegated admin
};

// "<dir>/<collector>-<first 16 hex digits of SHA-256 of the account>.state";
// "" when `dir` is empty (no state kept).
std::string PollStatePath(const std::string& dir, const PollStateOwner& owner);

// The file's text for `state` and the collector's `held` records (an array).
std::string EncodePollState(const PollStateOwner& owner, const PollWindowState& state, const nlohmann::json& held,
                            Time saved_at);

struct LoadedPollState {
  PollWindowState window;
  nlohmann::json held;  // an array
};

// The state saved at `path` for `owner`, or nullopt (missing, not usable;
// logged as above). `now` rules out times in the future.
std::optional<LoadedPollState> LoadPollState(const std::string& path, const PollStateOwner& owner, Time now);

// Writes the state files of one poller, each once the events sent before it
// are done with (EventAck): a state is written only when every row it
// records as delivered has been sent or buffered, so after a crash the rows
// after the last written state are read and sent again (under the same event
// ids), and none is lost. Thread-safe: the batching task acknowledges, the
// poller's task submits.
class StateCommitter : public collector::EventAck {
 public:
  explicit StateCommitter(std::string path) : path_(std::move(path)) {}

  // `events` events carrying this ack were sent since the last Submit; `text`
  // is the state after them. Written at once when nothing is owed.
  void Submit(uint64_t events, std::string text);
  void Acknowledge(uint64_t count) override;
  // States submitted and not yet written.
  size_t Waiting() const;
  const std::string& Path() const { return path_; }

 private:
  void writeReady();  // REQUIRES: mu_ held

  const std::string path_;
  mutable std::mutex mu_;
  uint64_t sent_ = 0;   // guarded by mu_
  uint64_t acked_ = 0;  // guarded by mu_
  // States waiting for their events, by the count of events sent before
  // them; at most two (a newer one replaces the newest waiting).
  std::deque<std::pair<uint64_t, std::string>> waiting_;  // guarded by mu_
};

}  // namespace talvo::cloud
