// The HTTP server's acceptor and connection keeper (internal to the server).
#pragma once

#include <sys/socket.h>
#include <sys/eventfd.h>

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/context.h"
#include "core/file.h"
#include "http/connection_slots.h"

namespace talvo::http {

// Accepts connections and hands them to MHD, keeps the book of open
// connections (ConnectionSlots) and shuts down the sockets of those that are
// overdue or that give up their slot to a new connection. MHD's polling
// thread reports each connection's phase changes through Update; shutting a
// socket down makes that thread see its end and close the connection. Only
// this object's thread shuts sockets down, and only while the connection is
// in the book (MHD reports a close before it closes the descriptor).
class SlotKeeper {
 public:
  using Conn = ConnectionSlots::Conn;

  // `most_open` bounds the connections in the book, the ones being closed
  // included; `per_address` (zero = none) those from one client address
  // (PeerKey): a connection beyond it is closed as soon as it is accepted,
  // and `on_refused` (optional) is called, without the lock held.
  SlotKeeper(ConnectionSlots::Limits limits, size_t most_open, int listen_fd, unsigned per_address = 0,
             std::function<void()> on_refused = nullptr)
      : capacity_(limits.capacity),
        most_open_(most_open),
        per_address_(per_address),
        on_refused_(std::move(on_refused)),
        listen_fd_(listen_fd),
        slots_(limits) {}
  ~SlotKeeper() { Stop(); }
  SlotKeeper(const SlotKeeper&) = delete;
  SlotKeeper& operator=(const SlotKeeper&) = delete;

  // Starts the thread that accepts into `daemon` (MHD_USE_NO_LISTEN_SOCKET).
  void Start(MHD_Daemon* daemon);
  // New connections are refused from now on.
  void StopAccepting();
  void Stop();

  // Runs `change(slots, now)` on the book and returns its result.
  template <typename Change>
  auto Update(Change change) {
    std::unique_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<decltype(change(slots_, now))>) {
      change(slots_, now);
      WakeIfNeeded(lock);
    } else {
      auto result = change(slots_, now);
      WakeIfNeeded(lock);
      return result;
    }
  }

 private:
  // Wakes the thread when a deadline came earlier than it sleeps for, or a
  // slot became free while it waited for one.
  void WakeIfNeeded(std::unique_lock<std::mutex>& lock);

  void Wake();

  // An accepted socket, with the peer's address.
  struct Accepted {
    UniqueFd fd;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
  };

  void Run();

  // Accepts the connections waiting in the listen queue, a bounded number at
  // a time.
  void AcceptSome();

  // Gives the connection a free slot or one taken back from another
  // connection and hands it to MHD. When every slot is busy it is held
  // (unanswered, like one in the listen queue) until a slot frees up.
  // Returns whether there may be room for another.
  bool Admit(Accepted a);

  // True when the peer has sent bytes not read yet: a request has just come
  // in on a connection the server still counts as idle.
  static bool HasUnreadBytes(int fd);

  // Out of descriptors or memory: the queue waits a moment rather than
  // being polled in a busy loop.
  void PauseAccepting(int errnum);

  const size_t capacity_;
  const size_t most_open_;
  const unsigned per_address_;
  const std::function<void()> on_refused_;
  const int listen_fd_;
  MHD_Daemon* daemon_ = nullptr;
  UniqueFd wake_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mu_;
  ConnectionSlots slots_;                 // guarded by mu_
  bool accepting_ = true;                 // guarded by mu_
  bool waiting_for_room_ = false;         // guarded by mu_
  std::optional<Accepted> held_;          // guarded by mu_
  SteadyTime retry_at_;                   // guarded by mu_: when to try admitting held_ again
  SteadyTime accept_pause_until_;         // guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  std::thread thread_;
};

}  // namespace talvo::http
