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
// Thread-safe (one lock guards all of it).
#pragma once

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

struct Window {
  Time start;        // inclusive
  Time end;          // exclusive
  std::string page;  // where to resume (next-page address or page token); "" = first page
};

class PollWindow {
 public:
  explicit PollWindow(Time watermark) : watermark_(watermark) {}

  // The window of the next cycle: the open one being continued, or a new one
  // from the watermark to `now`.
  Window Next(Time now) const;

  // True when a row of this identity at time `at` was delivered already.
  bool AlreadyDelivered(Time at, const std::string& identity) const;
  // Records a delivered row.
  void Delivered(Time at, const std::string& identity);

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
};

// Sends the events of one cycle's rows that were not delivered already and
// records each in `window`. Returns how many were sent; nullopt when `ctx`
// ended while sending, in which case the window has been abandoned and the
// cycle ends without Finish.
template <typename Row, typename Normalize, typename Identity>
std::optional<uint64_t> DeliverNewRows(const Context& ctx, Channel<collector::RawEvent>& out,
                                       PollWindow& window, const std::vector<Row>& rows,
                                       Normalize normalize, Identity identity) {
  const std::optional<Time> latest_at_start = window.LatestDelivered();
  uint64_t delivered = 0;
  for (const Row& row : rows) {
    collector::RawEvent ev = normalize(row);
    std::string id = identity(row);
    if (window.AlreadyDelivered(ev.Timestamp, id)) continue;
    Time at = ev.Timestamp;
    if (!out.Send(ctx, std::move(ev))) {
      window.Abandon(latest_at_start);
      return std::nullopt;
    }
    window.Delivered(at, id);
    ++delivered;
  }
  return delivered;
}

}  // namespace talvo::cloud
