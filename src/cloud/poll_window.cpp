#include "cloud/poll_window.h"

#include <algorithm>

namespace talvo::cloud {
namespace {

int64_t SecondOf(const Time& t) { return t.UnixSeconds(); }

}  // namespace

Window PollWindow::Next(Time now, Duration max_span) const {
  std::lock_guard lock(mu_);
  if (open_) return *open_;
  Window w{.start = watermark_, .end = now, .page = "", .catch_up = false};
  if (max_span != Duration::max() && now.instant - watermark_.instant > max_span) {
    w.end = Time{watermark_.instant + max_span, 0};
    w.catch_up = true;
  }
  return w;
}

bool PollWindow::AlreadyDelivered(Time at, const std::string& identity) const {
  std::lock_guard lock(mu_);
  const int64_t second = SecondOf(at);
  for (const auto* seconds : {&delivered_, &future_}) {
    auto it = seconds->find(second);
    if (it != seconds->end() && it->second.contains(identity)) return true;
  }
  return false;
}

void PollWindow::Delivered(Time at, const std::string& identity, Time window_end) {
  std::lock_guard lock(mu_);
  const Time counted = std::min(at, window_end);
  if (!latest_ || counted > *latest_) latest_ = counted;
  const int64_t keep_latest = SecondOf(*latest_);
  const int64_t keep_watermark = SecondOf(watermark_);
  const int64_t end_second = SecondOf(window_end);
  const int64_t second = SecondOf(at);
  if (second > end_second) {
    if (future_count_ < kMaxFutureIdentities && future_[second].insert(identity).second) ++future_count_;
  } else if (second == keep_latest || second == keep_watermark) {
    delivered_[second].insert(identity);
  }
  std::erase_if(delivered_, [&](const auto& entry) {
    return entry.first != keep_latest && entry.first != keep_watermark;
  });
}

void PollWindow::Finish(const Window& window, std::optional<std::string> resume_at) {
  std::lock_guard lock(mu_);
  if (resume_at) {
    open_ = Window{.start = window.start, .end = window.end, .page = std::move(*resume_at), .catch_up = window.catch_up};
    return;
  }
  open_.reset();
  const Time overlap_start{window.end.instant - kLateRowOverlap, 0};
  if (window.catch_up) {
    Time moved = latest_ ? std::max(*latest_, overlap_start) : overlap_start;
    if (moved > watermark_) watermark_ = moved;
  } else if (latest_ && *latest_ > watermark_) {
    watermark_ = *latest_;
  } else if (window.end > watermark_) {
    watermark_ = overlap_start;
  }
  latest_.reset();
  const int64_t floor = SecondOf(watermark_);
  std::erase_if(delivered_, [&](const auto& entry) { return entry.first < floor; });
  std::erase_if(future_, [&](const auto& entry) {
    if (entry.first >= floor) return false;
    future_count_ -= entry.second.size();
    return true;
  });
}

void PollWindow::Abandon(std::optional<Time> latest_at_start) {
  std::lock_guard lock(mu_);
  latest_ = latest_at_start;
}

std::optional<Time> PollWindow::LatestDelivered() const {
  std::lock_guard lock(mu_);
  return latest_;
}

Time PollWindow::Watermark() const {
  std::lock_guard lock(mu_);
  return watermark_;
}

std::optional<Delivery> DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                                         const Window& read, size_t count,
                                         const std::function<collector::RawEvent(size_t)>& make) {
  // Rows of earlier cycles are told before anything of this one is recorded
  // (recording prunes the identities this cycle no longer needs); rows seen
  // twice in this cycle are told by `seen`.
  std::vector<bool> earlier(count);
  for (size_t i = 0; i < count; ++i) {
    collector::RawEvent ev = make(i);
    earlier[i] = window.AlreadyDelivered(ev.Timestamp, ev.SourceKey);
  }
  std::set<std::string> seen;
  const std::optional<Time> latest_at_start = window.LatestDelivered();
  const Time far_future{read.end.instant + kFutureRowSkew, 0};
  Delivery delivery;
  for (size_t i = 0; i < count; ++i) {
    if (earlier[i]) continue;
    collector::RawEvent ev = make(i);
    if (!seen.insert(ev.SourceKey).second) continue;
    const std::string identity = ev.SourceKey;
    const Time at = ev.Timestamp;
    if (!out.Send(ctx, std::move(ev))) {
      window.Abandon(latest_at_start);
      return std::nullopt;
    }
    window.Delivered(at, identity, read.end);
    ++delivery.sent;
    if (at > far_future) {
      ++delivery.future;
      if (!delivery.latest_future || at > *delivery.latest_future) delivery.latest_future = at;
    }
  }
  return delivery;
}

std::optional<Delivery> DeliverNewEvents(const Context& ctx, Channel<collector::RawEvent>& out, PollWindow& window,
                                         const Window& read, std::vector<collector::RawEvent> events) {
  return DeliverNewEvents(ctx, out, window, read, events.size(), [&](size_t i) { return events[i]; });
}

}  // namespace talvo::cloud
