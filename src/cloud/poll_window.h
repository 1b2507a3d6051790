// PollWindow: which time window a cloud poller asks for next, and which rows
// it has already delivered.
//
// The services list a row some time after its own time (minutes, sometimes
// much later). Three settings shape the windows:
//   - lag: a window ends this long before now, so the rows the service lists
//     within the lag are there when their window is first read;
//   - lookback: each window reaches back this far before the previous
//     window's end (never before the origin, the first window's start), so a
//     row listed later than the lag but within the lookback of its own time
//     is found by the first poll after it is listed, however long the agent
//     was down in between;
//   - the longest span one query may ask for (the service's limit).
//
// The watermark is where the next window starts: every row dated before it
// that the service listed within the lookback of its time has been read.
// A window is [watermark, now - lag]; after a window read to its end, the
// watermark moves to its end less the lookback. After downtime longer than
// the span, windows are cut to the span (catch-up windows, read at most one
// page budget per poll) and the watermark moves by at least half a span.
//
// Exactly once: the identity of every delivered row is remembered (SeenRows)
// for as long as a window can list it again (rows dated from the watermark,
// or the open window's start when that is older); a row listed again is
// skipped. A row that a read lists outside its window, older than the
// lookback and not remembered, was listed later than the lookback: it is not
// delivered (it may have gone out before and been forgotten) but counted as
// missed.
//
// Continuation: when a cycle stops at its page limit, the window stays open;
// the next cycle resumes it at the page where paging stopped (Window::page),
// and the watermark moves only when the window has been read to its end.
//
// Window bounds are whole seconds; both are inclusive (rows of a bound's
// second may come back in the next window and are told by their identity).
//
// Thread-safe (one lock guards all of it).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/seen_rows.h"
#include "collector/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/time.h"

namespace talvo::cloud {

// Rows dated later than this after their window's end are logged.
inline constexpr Duration kFutureRowSkew = std::chrono::minutes(2);
// Missed rows remembered (in memory only) so that one listed again is not
// counted again.
inline constexpr size_t kMaxMissedRows = 10'000;

struct Window {
  Time start;        // inclusive, whole second
  Time end;          // inclusive, whole second
  std::string page;  // where to resume (next-page address or page token); "" = first page
  bool catch_up = false;  // cut to the longest span: ends before now - lag

  bool Contains(Time at) const { return at.UnixSeconds() >= start.UnixSeconds() && at.UnixSeconds() <= end.UnixSeconds(); }
};

struct WindowSettings {
  Duration lag{0};
  Duration lookback{0};  // >= lag
};

// What a cycle does with one row it read.
enum class RowVerdict {
  kDeliver,
  kSeen,          // delivered already
  kMissed,        // listed later than the lookback
  kBeforeOrigin,  // older than the first window: never this poller's
};

// The part of a PollWindow that is saved and restored.
struct PollWindowState {
  Time origin;
  Time watermark;
  std::optional<Window> open;
  SeenRows seen;
};

class PollWindow {
 public:
  // A new poller: the first window starts at `origin` (which is also the
  // watermark).
  PollWindow(Time origin, WindowSettings settings);
  PollWindow(PollWindowState state, WindowSettings settings);

  // The window of the next cycle: the open one being continued, or a new
  // one for `now` at most `max_span` long; nullopt when there is nothing to
  // ask for yet (the lag has not passed since the watermark).
  std::optional<Window> Next(Time now, Duration max_span) const;

  // What to do with a row dated `at` of identity `id` that the read of
  // `read` listed.
  RowVerdict Classify(Time at, const RowDigest& id, const Window& read, Time now) const;
  // Records a delivered row. A missed one is recorded with Missed.
  void Delivered(Time at, const RowDigest& id, Time now);
  // True the first time a missed row is recorded.
  bool Missed(const RowDigest& id);

  // Ends the cycle that read `window`. With `resume_at` set (the page limit
  // was reached) the window stays open; otherwise it is closed and the
  // watermark moves to its end. Forgets the rows no window can list again.
  void Finish(const Window& window, std::optional<std::string> resume_at, Time now);

  // True when the watermark is more than `slack` behind now - lag -
  // lookback, or a window is open: the poller has rows of the past to catch
  // up on.
  bool Behind(Time now, Duration slack) const;

  Time Watermark() const;
  Time Origin() const;
  size_t SeenCount() const;
  // A copy of what is saved.
  PollWindowState Snapshot() const;

 private:
  int64_t floorSecond() const;  // REQUIRES: mu_ held

  const WindowSettings settings_;
  mutable std::mutex mu_;
  Time origin_;                 // guarded by mu_
  Time watermark_;              // guarded by mu_
  std::optional<Window> open_;  // guarded by mu_: the window being continued
  SeenRows seen_;               // guarded by mu_
  std::set<RowDigest> missed_;  // guarded by mu_
};

struct Delivery {
  bool cut_short = false;  // `ctx` ended while sending
  uint64_t sent = 0;
  uint64_t missed = 0;    // rows listed later than the lookback, not delivered
  std::optional<Time> first_missed;
  uint64_t future = 0;    // rows dated more than kFutureRowSkew after the window's end
  std::optional<Time> latest_future;
};

// Sends the events of one cycle that PollWindow::Classify lets through (told
// apart by their SourceKey) and records each in `window`; an event for which
// `known_new(i)` is true (a held row now final) is sent unless it was
// delivered already. `make(i)` makes event i. Each event carries `ack` (may
// be empty). When `ctx` ends while sending, the result is cut short: the
// events sent so far stay recorded, and the caller does not finish the
// window, so a retry reads it again and skips them.
Delivery DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                          const Window& read, Time now, size_t count,
                          const std::function<collector::RawEvent(size_t)>& make,
                          const std::shared_ptr<collector::EventAck>& ack,
                          const std::function<bool(size_t)>& known_new = nullptr);

// A whole-second time: `t` with its fraction dropped, in UTC.
Time WholeSecond(Time t);

}  // namespace talvo::cloud
