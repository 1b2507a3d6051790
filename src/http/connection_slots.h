// The server's book of open connections: what each one is doing, which are
// overdue, and which one gives up its slot when a new connection arrives at
// the cap. Pure bookkeeping: it never touches a socket and takes the time as
// an argument; the caller serialises access (one mutex) and acts on what it
// returns (shuts the sockets down).
//
// A connection moves through these phases:
//
//   Open ──> kIdle ──RequestLine──> kReceiving ──Handling──> kHandling
//              ^                        │                        │
//              │                        └──────Answering─────────┤
//              └───────────Completed──────── kAnswering <────────┘
//
// Any phase may end in Evict/Expire (kClosing: its socket is being shut down)
// and then Close, when the server has closed it.
//
// Fairness at the cap: a connection idle between requests (or fresh, with no
// request line yet) gives up its slot first, the one idle longest first; then
// the request that has been arriving longest; last an idle connection whose
// client has sent bytes the server has not read yet (a request just in).
// Connections whose handler runs or whose answer is being written are never
// chosen.
//
// Deadlines (each zero limit is off):
//   - a fresh connection's request line and headers are due `header_timeout`
//     after it opened; on a kept-alive connection they are due
//     `header_timeout` after the request line;
//   - the body is due `header_timeout` after the headers plus one second for
//     every `min_body_rate` bytes received so far (a minimum rate);
//   - a whole request, idle time before it included, is due `request_timeout`
//     after the connection opened or the previous answer was queued; the
//     same bound applies to writing an answer;
//   - a running handler has no deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"  // SteadyTime
#include "core/duration.h"

namespace talvo::http {

class ConnectionSlots {
 public:
  struct Limits {
    unsigned capacity = 1024;  // connections served at once
    Duration header_timeout = std::chrono::seconds(5);
    uint64_t min_body_rate = 1024;  // bytes per second
    Duration request_timeout = std::chrono::seconds(30);
  };

  enum class Phase { kIdle, kReceiving, kHandling, kAnswering, kClosing };

  struct Conn {
    int fd = -1;
    Phase phase = Phase::kIdle;
    bool attached = false;       // the server has taken the connection over
    bool fresh = true;           // no request line seen yet
    SteadyTime cycle_start;      // opened, or the previous answer queued
    SteadyTime phase_start;      // entered the current phase
    std::optional<SteadyTime> headers_done;
    uint64_t body_bytes = 0;
    std::string peer;  // the client's PeerKey
    std::list<Conn*>::iterator queue_pos;  // in idle_ or receiving_, when there
  };

  explicit ConnectionSlots(Limits limits) : limits_(limits) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A new connection on socket `fd` from `peer` takes a slot (the caller has
  // made room). Any earlier record for the same descriptor number was never
  // attached (the server refused it) and is dropped.
  Conn* Open(int fd, SteadyTime now, std::string peer = {});
  // The server has taken `fd` over (it will report Close); nullptr when the
  // descriptor is not in the book.
  Conn* Attach(int fd);
  // The server refused `fd` before attaching it: forget it.
  void Forget(int fd);
  // The server has closed the connection.
  void Close(Conn* conn);

  // Phase changes. Each is ignored for a connection being closed.
  void RequestLine(Conn* conn, SteadyTime now);
  void HeadersDone(Conn* conn, SteadyTime now);
  void BodyBytes(Conn* conn, size_t n);
  // Returns false when the connection is being closed (the request must not
  // be handled).
  bool Handling(Conn* conn);
  void Answering(Conn* conn, SteadyTime now);
  void Completed(Conn* conn, SteadyTime now);

  // Connections holding a slot (not being closed), and all in the book.
  size_t Live() const { return book_.size() - closing_; }
  size_t Total() const { return book_.size(); }
  // Connections in the book from `peer`, the ones being closed included.
  unsigned From(const std::string& peer) const;
  // True when a new connection can have a slot now: there is a free one, or
  // one can be taken back by Evict().
  bool HasRoom() const;
  // Takes a slot back for a new connection (see fairness above): marks the
  // chosen connection kClosing and returns its socket, or -1 when every
  // connection is busy or when, with no idle connection to take, some are
  // not attached yet (try again shortly). `has_unread_bytes(fd)` tells whether the client has
  // sent bytes that the server has not read yet.
  int Evict(const std::function<bool(int)>& has_unread_bytes);

  // Marks every overdue connection kClosing and returns their sockets.
  std::vector<int> Expire(SteadyTime now);
  // The earliest time a connection can become overdue (max() when none).
  // It only moves earlier through Open and the phase changes; TakeEarlier()
  // says whether it did since the last call.
  SteadyTime NextDue() const { return next_due_; }
  bool TakeEarlier();

  // When `conn` is due at the latest (nullopt: no deadline).
  std::optional<SteadyTime> DueOf(const Conn& conn) const;

 private:
  void Enqueue(Conn* conn, std::list<Conn*>& queue);
  void Dequeue(Conn* conn);
  void MarkClosing(Conn* conn);
  int Take(Conn* conn);
  void NoteDue(const Conn& conn);
  std::optional<SteadyTime> EarliestOf(std::optional<SteadyTime> a, std::optional<SteadyTime> b) const;

  const Limits limits_;
  std::unordered_map<int, std::unique_ptr<Conn>> book_;
  std::unordered_map<std::string, unsigned> per_peer_;  // no zero entries
  std::list<Conn*> idle_;       // oldest first
  std::list<Conn*> receiving_;  // oldest request first
  size_t closing_ = 0;
  SteadyTime next_due_ = SteadyTime::max();
  bool earlier_ = false;
};

}  // namespace talvo::http
