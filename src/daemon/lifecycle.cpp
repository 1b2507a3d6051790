#include "daemon/lifecycle.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/file.h"
#include "core/log.h"
#include "daemon/daemon.h"
#include "daemon/notify.h"

namespace talvo::daemon {

namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The service manager hears RELOADING before the file is read and READY once
// the reload is applied or refused.
void ReloadFromFile(Daemon& d, const std::string& path) {
  notify::Reloading();
  log::Info("received SIGHUP, reloading config", {{"path", path}});
  auto cfg = config::LoadConfig(path);
  if (!cfg) {
    log::Error("config reload failed, keeping current config", {{"error", cfg.error()}});
    notify::Ready();
    return;
  }
  d.Reload(*cfg);
  log::Info("config reloaded successfully");
  notify::Ready();
}

// Waits for signals until the first shutdown signal (then cancels `ctx`) or
// until `ctx` ends for another reason. The signals stay blocked afterwards, so
// later ones are absorbed.
void SignalTask(Daemon& d, const Context& ctx, int signal_fd, const std::string& path) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {ctx.EventFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      ReloadFromFile(d, path);
      continue;
    }
    log::Info("received shutdown signal", {{"signal", strsignal(static_cast<int>(info.ssi_signo))}});
    ctx.Cancel();
    return;
  }
}

}  // namespace

int RunDaemon(config::Config cfg, const std::string& config_path) {
  // Events are made on collector tasks and freed on the batching task. With
  // glibc's default of one heap per thread in use, each heap keeps its own
  // free memory; two heaps keep the footprint small at no measurable cost in
  // speed for this daemon's handful of busy threads.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 1 MiB and more (batch bodies of several megabytes) get pages
  // of their own that go back to the system when freed, and grow without a
  // copy. By default glibc raises this limit after the first such block is
  // freed, and later batches then come from the heap, which keeps the pages
  // of two of them (the one being sent and the one being filled) for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that limit also fixes the heap's trim threshold at 128 KiB, and
  // then the blocks of lines (64 KiB each) that come and go make the heap
  // give pages back and fault them in again all the time.
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // A TLS write to a connection that the peer has closed would otherwise end
  // the process: the HTTP client lets the TLS library write to its sockets
  // directly, and that library cannot suppress the signal per write. The
  // error comes back from the write instead. (Commands run by actions get the
  // default disposition back.)
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals are only ever taken from the signal descriptor.
  sigset_t signals = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd.Valid()) {
    log::Error("failed to initialize daemon", {{"error", Error::Wrap("create signal descriptor", ErrnoError(errno))}});
    return 1;
  }

  DaemonOptions options;
  if (const char* ca = std::getenv("TALVO_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    options.extra_ca_file = ca;
  }
  auto d = Daemon::NewDaemon(std::move(cfg), options);
  if (!d) {
    log::Error("failed to initialize daemon", {{"error", d.error()}});
    return 1;
  }
  Daemon& daemon = **d;

  Context ctx = Context::Background().WithCancel();
  std::thread signal_task([&] { SignalTask(daemon, ctx, signal_fd.Get(), config_path); });

  Status result = daemon.Run(ctx);
  bool cancelled = ctx.Done();
  ctx.Cancel();
  signal_task.join();
  if (!result && !cancelled) {
    log::Error("daemon error", {{"error", result.error()}});
    return 1;
  }
  log::Info("talvo-agent stopped");
  return 0;
}

}  // namespace talvo::daemon
