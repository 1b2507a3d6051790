/*
 * Tracks open connections through idle, receiving, handling, answering and closing phases, so that
 * a caller can limit their number and drop overdue ones. book_ owns the records by descriptor; the
 * two queues hold plain pointers in order of entering the phase. Open creates a record, Attach
 * marks it as taken over, and the phase calls move it along. Evict and Expire only mark
 * connections as closing and return descriptors; the record stays until Forget or Close.
 */
#include "http/connection_slots.h"

#include <algorithm>
#include <utility>

namespace talvo::http {
namespace {

bool On(Duration limit) { return limit > Duration::zero(); }

}  // namespace

ConnectionSlots::Conn* ConnectionSlots::Open(int fd, SteadyTime now, std::string peer) {
  // A leftover record under the same descriptor must go first, or emplace would keep the old one
  // and c would dangle.
  Forget(fd);
  auto conn = std::make_unique<Conn>();
  Conn* c = conn.get();
  c->fd = fd;
  ++per_peer_[peer];
  c->peer = std::move(peer);
  c->cycle_start = now;
  c->phase_start = now;
  book_.emplace(fd, std::move(conn));
  Enqueue(c, idle_);
  NoteDue(*c);
  return c;
}

ConnectionSlots::Conn* ConnectionSlots::Attach(int fd) {
  auto it = book_.find(fd);
  if (it == book_.end()) return nullptr;
  Conn* conn = it->second.get();
  conn->attached = true;
  // Expire leaves unattached connections out of next_due_, so the deadline has to be noted again
  // here.
  NoteDue(*conn);
  return conn;
}

void ConnectionSlots::Forget(int fd) {
  auto it = book_.find(fd);
  if (it == book_.end()) return;
  Close(it->second.get());
}

// Erasing from book_ frees conn, so it comes after the queue, closing_ and per-peer updates that
// read it.
void ConnectionSlots::Close(Conn* conn) {
  Dequeue(conn);
  if (conn->phase == Phase::kClosing) --closing_;
  if (auto it = per_peer_.find(conn->peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  book_.erase(conn->fd);
}

unsigned ConnectionSlots::From(const std::string& peer) const {
  auto it = per_peer_.find(peer);
  return it != per_peer_.end() ? it->second : 0;
}

void ConnectionSlots::RequestLine(Conn* conn, SteadyTime now) {
  if (conn->phase == Phase::kClosing) return;
  Dequeue(conn);
  conn->phase = Phase::kReceiving;
  conn->phase_start = now;
  conn->headers_done.reset();
  conn->body_bytes = 0;
  Enqueue(conn, receiving_);
  NoteDue(*conn);
}

void ConnectionSlots::HeadersDone(Conn* conn, SteadyTime now) {
  if (conn->phase == Phase::kClosing) return;
  // RequestLine clears headers_done, so it must run before the assignment below.
  if (conn->phase != Phase::kReceiving) RequestLine(conn, now);
  conn->headers_done = now;
  NoteDue(*conn);
}

void ConnectionSlots::BodyBytes(Conn* conn, size_t n) {
  // A later deadline: nothing to note.
  conn->body_bytes += n;
}

// False means the connection was already picked for closing. In this phase it is in no queue and
// has no deadline, so neither Evict nor Expire can choose it.
bool ConnectionSlots::Handling(Conn* conn) {
  if (conn->phase == Phase::kClosing) return false;
  Dequeue(conn);
  conn->phase = Phase::kHandling;
  return true;
}

void ConnectionSlots::Answering(Conn* conn, SteadyTime now) {
  if (conn->phase == Phase::kClosing) return;
  Dequeue(conn);
  conn->phase = Phase::kAnswering;
  conn->phase_start = now;
  // Restarts the whole-request limit, so time spent handling is not charged to the answer.
  conn->cycle_start = now;
  NoteDue(*conn);
}

void ConnectionSlots::Completed(Conn* conn, SteadyTime now) {
  if (conn->phase == Phase::kClosing) return;
  Dequeue(conn);
  conn->phase = Phase::kIdle;
  conn->fresh = false;
  conn->phase_start = now;
  Enqueue(conn, idle_);
  NoteDue(*conn);
}

// True does not promise that Evict succeeds: an unattached idle connection can still make it
// return -1.
bool ConnectionSlots::HasRoom() const {
  if (Live() < limits_.capacity) return true;
  auto attached = [](const Conn* c) { return c->attached; };
  return std::any_of(idle_.begin(), idle_.end(), attached) ||
         std::any_of(receiving_.begin(), receiving_.end(), attached);
}

int ConnectionSlots::Evict(const std::function<bool(int)>& has_unread_bytes) {
  // Oldest first in each queue. A connection the server has not taken over
  // yet cannot be shut down safely; it is most likely idle too (a flood of
  // new connections outruns the server), so rather than cut a request off,
  // the caller waits until it is taken over.
  bool waiting_to_attach = false;
  for (Conn* c : idle_) {
    if (!c->attached) {
      waiting_to_attach = true;
    } else if (!has_unread_bytes(c->fd)) {
      return Take(c);
    }
  }
  if (waiting_to_attach) return -1;
  for (Conn* c : receiving_) {
    if (c->attached) return Take(c);
  }
  // Every connection still idle here has unread bytes, so it is taken only when no attached one is
  // receiving.
  for (Conn* c : idle_) {
    if (c->attached) return Take(c);
  }
  return -1;
}

int ConnectionSlots::Take(Conn* conn) {
  MarkClosing(conn);
  return conn->fd;
}

std::vector<int> ConnectionSlots::Expire(SteadyTime now) {
  std::vector<int> overdue;
  // Rebuilt from scratch, since NoteDue only lowers it and deadlines may have moved later since.
  next_due_ = SteadyTime::max();
  for (auto& [fd, conn] : book_) {
    std::optional<SteadyTime> due = conn->attached ? DueOf(*conn) : std::nullopt;
    if (!due) continue;
    if (*due <= now) {
      MarkClosing(conn.get());
      overdue.push_back(fd);
    } else {
      next_due_ = std::min(next_due_, *due);
    }
  }
  return overdue;
}

bool ConnectionSlots::TakeEarlier() { return std::exchange(earlier_, false); }

std::optional<SteadyTime> ConnectionSlots::DueOf(const Conn& conn) const {
  std::optional<SteadyTime> whole;
  if (On(limits_.request_timeout)) whole = conn.cycle_start + limits_.request_timeout;
  std::optional<SteadyTime> part;
  switch (conn.phase) {
    case Phase::kIdle:
      if (conn.fresh && On(limits_.header_timeout)) part = conn.phase_start + limits_.header_timeout;
      break;
    case Phase::kReceiving:
      if (!On(limits_.header_timeout)) break;
      if (!conn.headers_done) {
        // On a fresh connection the wait before the request line counts too: with a 10 s limit, a
        // line arriving after 8 s leaves 2 s for the headers.
        part = (conn.fresh ? conn.cycle_start : conn.phase_start) + limits_.header_timeout;
      } else if (limits_.min_body_rate > 0) {
        // Bytes received buy time: at a minimum rate of 1000 per second, 5000 bytes move the
        // deadline 5 s later.
        auto allowance = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(static_cast<double>(conn.body_bytes) /
                                          static_cast<double>(limits_.min_body_rate)));
        part = *conn.headers_done + limits_.header_timeout + allowance;
      }
      break;
    case Phase::kAnswering:
      break;
    case Phase::kHandling:
    case Phase::kClosing:
      return std::nullopt;
  }
  return EarliestOf(whole, part);
}

std::optional<SteadyTime> ConnectionSlots::EarliestOf(std::optional<SteadyTime> a,
                                                      std::optional<SteadyTime> b) const {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void ConnectionSlots::Enqueue(Conn* conn, std::list<Conn*>& queue) {
  queue.push_back(conn);
  conn->queue_pos = std::prev(queue.end());
}

// Relies on the phase that was current when conn was queued, so call it before changing phase.
void ConnectionSlots::Dequeue(Conn* conn) {
  if (conn->phase == Phase::kIdle) {
    idle_.erase(conn->queue_pos);
  } else if (conn->phase == Phase::kReceiving) {
    receiving_.erase(conn->queue_pos);
  }
}

// Must run once per connection, as Close takes closing_ down only once.
void ConnectionSlots::MarkClosing(Conn* conn) {
  Dequeue(conn);
  conn->phase = Phase::kClosing;
  ++closing_;
}

void ConnectionSlots::NoteDue(const Conn& conn) {
  std::optional<SteadyTime> due = DueOf(conn);
  if (due && *due < next_due_) {
    next_due_ = *due;
    earlier_ = true;
  }
}

}  // namespace talvo::http
