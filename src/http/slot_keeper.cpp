/*
 * Runs one thread that accepts connections, keeps their number within the slot limits and hands
 * each socket to MHD. Run decides under mu_ what is allowed now, then polls without the lock until
 * a wake, a new connection or the next due time. Admit gives a connection its slot, evicting
 * another if needed, or parks it in held_ for a retry. Start must come first, since it supplies
 * the daemon that Admit passes sockets to.
 */
#include "http/slot_keeper.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "http/peer_key.h"

namespace talvo::http {

void SlotKeeper::Start(MHD_Daemon* daemon) {
  daemon_ = daemon;
  thread_ = std::thread([this] { Run(); });
}

void SlotKeeper::StopAccepting() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // Takes the socket out of the listening state at once, even while this
  // object's thread may be polling it.
  shutdown(listen_fd_, SHUT_RDWR);
  Wake();
}

// Must not be called with mu_ held: Run needs that lock to see stop_, so the join would never end.
void SlotKeeper::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

// Takes a held lock and releases it before the write, so the woken thread does not run straight
// into mu_.
void SlotKeeper::WakeIfNeeded(std::unique_lock<std::mutex>& lock) {
  bool wake = slots_.TakeEarlier() || (waiting_for_room_ && slots_.HasRoom() && slots_.Total() < most_open_);
  lock.unlock();
  if (wake) Wake();
}

void SlotKeeper::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_.Get(), &one, sizeof one);
  (void)ignored;
}

void SlotKeeper::Run() {
  for (;;) {
    bool accept = false;
    std::optional<Accepted> admit;
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= slots_.NextDue()) {
        // Expired sockets are only shut down, not closed, because MHD owns the descriptors.
        for (int fd : slots_.Expire(now)) shutdown(fd, SHUT_RDWR);
      }
      if (!accepting_) held_.reset();
      bool room = slots_.Total() < most_open_ && slots_.HasRoom();
      // exchange empties held_; moving out of the optional alone would leave it engaged.
      if (held_ && room && now >= retry_at_) admit = std::exchange(held_, std::nullopt);
      accept = accepting_ && now >= accept_pause_until_ && room && !held_ && !admit;
      waiting_for_room_ = accepting_ && !room;
      SteadyTime wake_at = slots_.NextDue();
      if (accepting_ && accept_pause_until_ > now) wake_at = std::min(wake_at, accept_pause_until_);
      if (held_ && retry_at_ > now) wake_at = std::min(wake_at, retry_at_);
      if (wake_at != SteadyTime::max()) {
        // Rounds up, so 1.2 ms left waits 2 ms; rounding down would spin with zero timeouts just
        // before the due time.
        timeout_ms = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count(), 60'000));
      }
    }
    if (admit) {
      Admit(std::move(*admit));
      continue;
    }
    // poll skips a negative descriptor, so pending connections stay in the backlog while accepting
    // is off.
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {accept ? listen_fd_ : -1, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(wake_.Get(), &count, sizeof count);
      (void)ignored;
    }
    if ((fds[1].revents & POLLIN) != 0) AcceptSome();
  }
}

void SlotKeeper::AcceptSome() {
  for (int i = 0; i < 64; ++i) {
    Accepted a;
    a.addr_len = sizeof a.addr;
    a.fd = UniqueFd(accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a.addr), &a.addr_len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!a.fd.Valid()) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      // The refused connection stays queued and keeps the socket readable, so without a pause the
      // loop would spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting(errno);
      return;
    }
    if (!Admit(std::move(a))) return;
  }
}

// Returns whether the caller may go on accepting; false also when the connection was parked or
// accepting has stopped.
bool SlotKeeper::Admit(Accepted a) {
  int fd = a.fd.Get();
  bool room_left = false;
  std::string peer = PeerKey(reinterpret_cast<const sockaddr*>(&a.addr));
  {
    std::unique_lock lock(mu_);
    if (!accepting_) return false;
    if (per_address_ != 0 && slots_.From(peer) >= per_address_) {
      // One address may not fill the server: closed at once (the socket
      // closes when `a` goes), before any other connection gives way.
      lock.unlock();
      if (on_refused_) on_refused_();
      return true;
    }
    if (slots_.Live() >= capacity_) {
      int victim = slots_.Evict(HasUnreadBytes);
      if (victim < 0) {
        held_ = std::move(a);
        // The connections in the way are about to be taken over by MHD or
        // to finish a request: look again shortly.
        retry_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        return false;
      }
      shutdown(victim, SHUT_RDWR);
    }
    // Recorded before the handover, because MHD's own thread may already serve or close the socket
    // before MHD_add_connection returns.
    slots_.Open(fd, std::chrono::steady_clock::now(), std::move(peer));
    room_left = slots_.Total() < most_open_ && slots_.HasRoom();
  }
  // MHD owns the socket from here, and closes it when it refuses it.
  a.fd.Release();
  if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&a.addr), a.addr_len) != MHD_YES) {
    std::lock_guard lock(mu_);
    slots_.Forget(fd);
  }
  return room_left;
}

// Only asks for the count and consumes nothing; a failed ioctl counts as no unread bytes.
bool SlotKeeper::HasUnreadBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Locks mu_ itself, so the caller must not hold it.
void SlotKeeper::PauseAccepting(int errnum) {
  log::Warn("http server cannot accept connections", {{"error", ErrnoError(errnum)}});
  std::lock_guard lock(mu_);
  accept_pause_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
}

}  // namespace talvo::http
