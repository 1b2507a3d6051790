/*
 * Sends the agent's state changes to systemd as notification messages and works out how often to
 * ping its watchdog.
 */
#include "daemon/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>

namespace talvo::daemon::notify {

namespace {

// unset_environment is 0: the variables stay for later messages.
void Send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void Ready() { Send("READY=1"); }

void Reloading() { Send(ReloadingMessage()); }

void Stopping() { Send("STOPPING=1"); }

void WatchdogPing() { Send("WATCHDOG=1"); }

Duration WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return Duration::zero();
  // Half the limit leaves room for a late ping: a 30 s watchdog is pinged every 15 s.
  return std::chrono::microseconds(usec) / 2;
}

std::string ReloadingMessage() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut to whole microseconds: 2 s and 1999 ns give 2000001.
  uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace talvo::daemon::notify
