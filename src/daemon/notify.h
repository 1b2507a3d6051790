// Service manager notifications (systemd's sd_notify protocol).
//
// When the agent runs under a unit of Type=notify, systemd names a datagram
// socket in NOTIFY_SOCKET and, with WatchdogSec=, the watchdog interval in
// WATCHDOG_USEC. The agent reports:
//   READY=1                                  once every task has started;
//   RELOADING=1 + MONOTONIC_USEC=<now>       when a SIGHUP reload begins,
//   READY=1                                  when it has been applied or refused;
//   STOPPING=1                               when the shutdown begins;
//   WATCHDOG=1                               every half watchdog interval, only
//                                            while the daemon is alive (see
//                                            Daemon::watchdogLoop).
// Without NOTIFY_SOCKET every call does nothing. Failures to notify are
// ignored: the service manager's view is advisory to the agent's work.
#pragma once

#include <string>

#include "core/duration.h"

namespace talvo::daemon::notify {

void Ready();
void Reloading();
void Stopping();
void WatchdogPing();

// Half the watchdog interval that the service manager asks for, or zero when
// no watchdog is enabled for this process.
Duration WatchdogPingInterval();

// The RELOADING message: "RELOADING=1\nMONOTONIC_USEC=<CLOCK_MONOTONIC in µs>".
std::string ReloadingMessage();

}  // namespace talvo::daemon::notify
