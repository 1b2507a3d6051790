/*
 * Commits a read position once the running count of acknowledged events reaches the count sent up
 * to it. Each public method locks mu_, and a saver set by Close runs under that lock, so it must
 * not call back into the same object.
 */
#include "logs/read_acks.h"

namespace talvo::logs {

void ReadAcks::commit(const ReadPosition& pos) {
  committed_ = pos;
  if (save_ && committed_ != taken_) {
    taken_ = committed_;
    save_(*committed_);
  }
}

void ReadAcks::Sent(uint64_t events, const ReadPosition& end) {
  std::lock_guard lock(mu_);
  sent_ += events;
  if (sent_ == acked_) {
    waiting_.clear();
    commit(end);
    return;
  }
  // A later position with the same events to wait for replaces the earlier.
  if (!waiting_.empty() && waiting_.back().first == sent_) {
    waiting_.back().second = end;
  } else {
    waiting_.emplace_back(sent_, end);
  }
}

void ReadAcks::Acknowledge(uint64_t count) {
  std::lock_guard lock(mu_);
  acked_ += count;
  std::optional<ReadPosition> done;
  // From zero counts, Sent(3, A), Sent(0, B) and Sent(2, C) leave (3, B) and (5, C) waiting;
  // Acknowledge(4) then commits B and keeps C.
  while (!waiting_.empty() && waiting_.front().first <= acked_) {
    done = waiting_.front().second;
    waiting_.pop_front();
  }
  if (done) commit(*done);
}

std::optional<ReadPosition> ReadAcks::TakeCommitted() {
  std::lock_guard lock(mu_);
  if (committed_ == taken_) return std::nullopt;
  taken_ = committed_;
  return taken_;
}

void ReadAcks::Close(Saver save) {
  std::lock_guard lock(mu_);
  save_ = std::move(save);
  if (committed_) commit(*committed_);
}

}  // namespace talvo::logs
