#include "cloud/poll_window.h"

namespace talvo::cloud {
namespace {

int64_t SecondOf(const Time& t) { return t.UnixSeconds(); }

}  // namespace

Window PollWindow::Next(Time now) const {
  std::lock_guard lock(mu_);
  if (open_) return *open_;
  return Window{.start = watermark_, .end = now, .page = ""};
}

bool PollWindow::AlreadyDelivered(Time at, const std::string& identity) const {
  std::lock_guard lock(mu_);
  auto it = delivered_.find(SecondOf(at));
  return it != delivered_.end() && it->second.contains(identity);
}

void PollWindow::Delivered(Time at, const std::string& identity) {
  std::lock_guard lock(mu_);
  if (!latest_ || at > *latest_) latest_ = at;
  const int64_t keep_latest = SecondOf(*latest_);
  const int64_t keep_watermark = SecondOf(watermark_);
  const int64_t second = SecondOf(at);
  if (second == keep_latest || second == keep_watermark) delivered_[second].insert(identity);
  std::erase_if(delivered_, [&](const auto& entry) {
    return entry.first != keep_latest && entry.first != keep_watermark;
  });
}

void PollWindow::Finish(const Window& window, std::optional<std::string> resume_at) {
  std::lock_guard lock(mu_);
  if (resume_at) {
    open_ = Window{.start = window.start, .end = window.end, .page = std::move(*resume_at)};
    return;
  }
  open_.reset();
  if (latest_ && *latest_ > watermark_) {
    watermark_ = *latest_;
  } else if (window.end > watermark_) {
    watermark_ = Time{window.end.instant - kLateRowOverlap, 0};
  }
  latest_.reset();
  const int64_t floor = SecondOf(watermark_);
  std::erase_if(delivered_, [&](const auto& entry) { return entry.first < floor; });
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

}  // namespace talvo::cloud
