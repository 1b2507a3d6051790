/*
 * Chooses the span of time a poller reads next and decides, row by row, what to send, skip or
 * count as missed. A cycle takes its window from Next and gives the listed rows to
 * DeliverNewEvents, which asks Classify about each and records the sent ones with Delivered;
 * Finish then keeps the window open at a page or moves the watermark on. Each public method locks
 * the non-recursive mu_ itself, so none may be called with it held.
 */
#include "cloud/poll_window.h"

#include <algorithm>

namespace talvo::cloud {
namespace {

Time Plus(Time t, Duration d) { return Time{t.instant + d, 0}; }

}  // namespace

Time WholeSecond(Time t) { return FromUnix(t.UnixSeconds()); }

PollWindow::PollWindow(Time origin, WindowSettings settings)
    : settings_(settings), origin_(WholeSecond(origin)), watermark_(origin_) {}

PollWindow::PollWindow(PollWindowState state, WindowSettings settings)
    : settings_(settings),
      origin_(WholeSecond(state.origin)),
      watermark_(WholeSecond(state.watermark)),
      open_(std::move(state.open)),
      seen_(std::move(state.seen)) {}

std::optional<Window> PollWindow::Next(Time now, Duration max_span) const {
  std::lock_guard lock(mu_);
  // The open window keeps its bounds whatever now and max_span say, so its saved page still
  // belongs to the span it was listed for.
  if (open_) return *open_;
  const Time end_limit = WholeSecond(Plus(now, -settings_.lag));
  Window w{.start = std::max(watermark_, origin_), .end = end_limit};
  // With a watermark of 10:00, a lag of 5 minutes and a span of 1 hour, a poll at 15:00 gets 10:00
  // to 11:00 rather than 10:00 to 14:55.
  if (max_span != Duration::max() && w.end.instant - w.start.instant > max_span) {
    w.end = WholeSecond(Plus(w.start, max_span));
    w.catch_up = true;
  }
  if (w.end <= w.start) return std::nullopt;
  return w;
}

RowVerdict PollWindow::Classify(Time at, const RowDigest& id, const Window& read, Time now) const {
  std::lock_guard lock(mu_);
  if (seen_.Contains(id)) return RowVerdict::kSeen;
  // Tested before the age check, since a catch-up window may lie wholly before the lookback and
  // its rows must still go out.
  if (read.Contains(at)) return RowVerdict::kDeliver;
  if (at.UnixSeconds() < origin_.UnixSeconds()) return RowVerdict::kBeforeOrigin;
  // With now at 12:00:00 and a lookback of 1 hour, a row outside the window dated 10:59:59 is
  // missed and one dated 11:00:00 is delivered.
  if (at.UnixSeconds() < Plus(now, -settings_.lookback).UnixSeconds()) return RowVerdict::kMissed;
  return RowVerdict::kDeliver;
}

void PollWindow::Delivered(Time at, const RowDigest& id, Time now) {
  std::lock_guard lock(mu_);
  seen_.Add(id, at.UnixSeconds(), now.UnixSeconds());
}

bool PollWindow::Missed(const RowDigest& id) {
  std::lock_guard lock(mu_);
  // A full set is emptied whole to bound memory, after which a row counted earlier can count once
  // more.
  if (missed_.size() >= kMaxMissedRows) missed_.clear();
  return missed_.insert(id).second;
}

int64_t PollWindow::floorSecond() const {
  int64_t floor = watermark_.UnixSeconds();
  if (open_) floor = std::min(floor, open_->start.UnixSeconds());
  return floor;
}

void PollWindow::Finish(const Window& window, std::optional<std::string> resume_at, Time now) {
  std::lock_guard lock(mu_);
  if (resume_at) {
    open_ = window;
    open_->page = std::move(*resume_at);
  } else {
    open_.reset();
    // The next window reaches back the lookback from this one's end, so a
    // row listed after this read, within the lookback of its time, is found
    // whenever the next poll comes. A catch-up window also moves on by at
    // least half its span.
    Time next = WholeSecond(Plus(window.end, -settings_.lookback));
    if (window.catch_up) {
      // For a window of 10:00 to 11:00 and a lookback of 2 hours, the end less the lookback is
      // 9:00, which would leave the watermark in place; the midpoint moves it to 10:30.
      next = std::max(next, WholeSecond(Plus(window.start, (window.end.instant - window.start.instant) / 2)));
    }
    // The watermark never goes back, though a window shorter than the lookback yields a time
    // before its own start.
    if (next > watermark_) watermark_ = next;
  }
  // Pruning comes after the watermark has moved, so the floor is the new one.
  seen_.Prune(floorSecond(), now.UnixSeconds());
}

bool PollWindow::Behind(Time now, Duration slack) const {
  std::lock_guard lock(mu_);
  return open_.has_value() ||
         watermark_.instant < now.instant - settings_.lag - settings_.lookback - slack;
}

Time PollWindow::Watermark() const {
  std::lock_guard lock(mu_);
  return watermark_;
}

Time PollWindow::Origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

size_t PollWindow::SeenCount() const {
  std::lock_guard lock(mu_);
  return seen_.Size();
}

PollWindowState PollWindow::Snapshot() const {
  std::lock_guard lock(mu_);
  return PollWindowState{.origin = origin_, .watermark = watermark_, .open = open_, .seen = seen_};
}

Delivery DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                          const Window& read, Time now, size_t count,
                          const std::function<collector::RawEvent(size_t)>& make,
                          const std::shared_ptr<collector::EventAck>& ack,
                          const std::function<bool(size_t)>& known_new) {
  const Time far_future = Plus(read.end, kFutureRowSkew);
  Delivery delivery;
  for (size_t i = 0; i < count; ++i) {
    collector::RawEvent ev = make(i);
    const RowDigest id = DigestOf(ev.SourceKey);
    const Time at = ev.Timestamp;
    RowVerdict verdict = window.Classify(at, id, read, now);
    // A row known to be new overrides both the missed and the before-origin verdicts, but never a
    // repeat.
    if (verdict != RowVerdict::kSeen && known_new && known_new(i)) verdict = RowVerdict::kDeliver;
    switch (verdict) {
      case RowVerdict::kSeen:
      case RowVerdict::kBeforeOrigin:
        continue;
      case RowVerdict::kMissed:
        if (window.Missed(id)) {
          ++delivery.missed;
          if (!delivery.first_missed || at < *delivery.first_missed) delivery.first_missed = at;
        }
        continue;
      case RowVerdict::kDeliver:
        break;
    }
    ev.Ack = ack;
    if (!out.Send(ctx, std::move(ev))) {
      delivery.cut_short = true;
      return delivery;
    }
    // Recorded only once the send has succeeded; recording first would make a retry skip a row
    // that never went out.
    window.Delivered(at, id, now);
    ++delivery.sent;
    if (at > far_future) {
      ++delivery.future;
      if (!delivery.latest_future || at > *delivery.latest_future) delivery.latest_future = at;
    }
  }
  return delivery;
}

}  // namespace talvo::cloud
