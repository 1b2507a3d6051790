// PollWindow: which time window a cloud poller asks for next, and which rows
// it has already delivered.
//
// A cycle asks for [watermark, now). When a cycle delivered rows newer than
// the watermark, the watermark moves to the newest of them; otherwise it
// moves to 30 seconds before the window's end, so rows that the service lists
// late are picked up by the next window.
//
// Two rules keep every row delivered exactly once:
//   - continuation: when a cycle stops at its page limit, the window stays
//     open. The next cycle resumes it at the page where paging stopped
//     (Window::page) instead of starting a new window, and the watermark moves
//     only when the window has been read to its end. (The services list
//     newest first, so moving the watermark early would skip the older rows of
//     the unread pages.)
//   - identities at the watermark's second: the next window's lower bound is
//     inclusive and cut to whole seconds, so rows of that second come back.
//     The identities of delivered rows of that second are remembered and such
//     rows are skipped.
//
// The window never moves past what the poll's own clock has seen: a row dated
// after its window's end counts as of that end for the watermark (a row dated
// 2099 must not make every later window start in 2099), and its identity is
// remembered until the watermark passes its second, so a service clock a
// little ahead of ours does not deliver it twice.
//
// A window spans at most the span given to Next (the services refuse longer
// queries). A window cut short that way is a catch-up window: its rows are
// old, so the watermark moves to at least its end minus kLateRowOverlap even
// when its newest row is older, and every poll makes progress.
//
// Thread-safe (one lock guards all of it).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collector/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/time.h"

namespace talvo::cloud {

// Rows that came after the watermark's end are looked for this far back.
inline constexpr Duration kLateRowOverlap = std::chrono::seconds(30);
// Rows dated later than this after their window's end are logged.
inline constexpr Duration kFutureRowSkew = std::chrono::minutes(2);
// Identities of rows dated after their window's end kept at most.
inline constexpr size_t kMaxFutureIdentities = 10000;

struct Window {
  Time start;        // inclusive
  Time end;          // exclusive
  std::string page;  // where to resume (next-page address or page token); "" = first page
  bool catch_up = false;  // cut to the longest span; ends before the poll's clock
};

class PollWindow {
 public:
  explicit PollWindow(Time watermark) : watermark_(watermark) {}

  // The window of the next cycle: the open one being continued, or a new one
  // from the watermark to `now`, at most `max_span` long.
  Window Next(Time now, Duration max_span = Duration::max()) const;

  // True when a row of this identity at time `at` was delivered already.
  bool AlreadyDelivered(Time at, const std::string& identity) const;
  // Records a delivered row of the window ending at `window_end`.
  void Delivered(Time at, const std::string& identity, Time window_end);

  // Ends the cycle that read `window`. With `resume_at` set (the page limit was
  // reached) the window stays open; otherwise it is closed and the watermark
  // moves.
  void Finish(const Window& window, std::optional<std::string> resume_at);

  // Ends a cycle that was cut short (its context ended while delivering):
  // nothing moves, and the rows it delivered no longer count toward the
  // window's newest row (`latest_at_start` is LatestDelivered() as it was
  // when the cycle began), so a retry reads the same pages again.
  void Abandon(std::optional<Time> latest_at_start);
  std::optional<Time> LatestDelivered() const;

  Time Watermark() const;

 private:
  mutable std::mutex mu_;
  Time watermark_;                    // guarded by mu_
  std::optional<Window> open_;        // guarded by mu_: the window being continued
  std::optional<Time> latest_;        // guarded by mu_: newest row delivered in the open window
  // Identities of delivered rows by Unix second, kept only for the watermark's
  // second and the second of latest_.  Guarded by mu_.
  std::map<int64_t, std::set<std::string>> delivered_;
  // Identities of delivered rows dated after their window's end, by Unix
  // second, kept until the watermark passes them.  Guarded by mu_.
  std::map<int64_t, std::set<std::string>> future_;
  size_t future_count_ = 0;  // guarded by mu_: identities in future_
};

struct Delivery {
  uint64_t sent = 0;
  uint64_t future = 0;    // rows dated more than kFutureRowSkew after the window's end
  std::optional<Time> latest_future;
};

// Sends the events of one cycle that were not delivered already (told apart
// by their SourceKey) and records each in `window`. Returns what was sent;
// nullopt when `ctx` ended while sending, in which case the window has been
// abandoned and the cycle ends without Finish.
std::optional<Delivery> DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                                         const Window& read, std::vector<collector::RawEvent> events);
// The same for `count` events made one at a time by `make(i)` (called twice
// for each: once to tell the delivered ones, once to send), so a cycle never
// holds all its events at once.
std::optional<Delivery> DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                                         const Window& read, size_t count,
                                         const std::function<collector::RawEvent(size_t)>& make);


}  // namespace talvo::cloud
