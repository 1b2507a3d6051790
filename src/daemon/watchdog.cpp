// The service manager's watchdog: pings while the event pipeline moves.
//
// "Moving" means both of these hold at the moment of a check:
//   - the batching task began a pass of its loop within the limit (a pass
//     waits for events at most one batch interval, then may hand a batch to
//     the sender, waiting while the sender still sends the previous one);
//   - no send of a batch has been going on for longer than the limit (so a
//     send that never ends counts as a wedge even while the loop still beats
//     and fills the next batch).
// The limit is two ping intervals plus one batch interval. The daemon records
// a beat before it starts the batching task and the pinger, so the time the
// task needs to be scheduled and set up is never taken for a wedge.
//
// Each check decides once, and that one answer both sends the ping (or not)
// and writes the log line of a change, so the rule is exact: after "event
// pipeline not moving, watchdog pings stopped" no ping is sent until a check
// finds the pipeline moving again, and that check logs "event pipeline alive
// again, watchdog pings resumed" with its ping. Without pings the service
// manager restarts the agent when its watchdog interval runs out. The pinger
// runs as a supervised task, so it also stops when the supervisor is gone.
#include <chrono>

#include "core/log.h"
#include "daemon/daemon.h"
#include "daemon/notify.h"

namespace talvo::daemon {

namespace {

int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Daemon::batchLoopBeat() { batch_loop_beat_.store(SteadyNowNanos(), std::memory_order_relaxed); }

void Daemon::batchSendBegins() { batch_send_began_.store(SteadyNowNanos(), std::memory_order_relaxed); }

void Daemon::batchSendEnds() { batch_send_began_.store(0, std::memory_order_relaxed); }

bool Daemon::pipelineAlive(Duration ping_interval) const {
  const int64_t last = batch_loop_beat_.load(std::memory_order_relaxed);
  if (last == 0) return false;
  const Duration limit = 2 * ping_interval + getBatchConfig().second;
  const int64_t now = SteadyNowNanos();
  const int64_t sending_since = batch_send_began_.load(std::memory_order_relaxed);
  if (sending_since != 0 && Duration(now - sending_since) > limit) return false;
  return Duration(now - last) <= limit;
}

void Daemon::watchdogLoop(const Context& ctx, Duration ping_interval) {
  bool was_alive = true;
  for (;;) {
    const bool alive = pipelineAlive(ping_interval);
    if (alive) notify::WatchdogPing();
    if (alive != was_alive) {
      if (alive) {
        log::Info("event pipeline alive again, watchdog pings resumed");
      } else {
        log::Error("event pipeline not moving, watchdog pings stopped");
      }
      was_alive = alive;
    }
    if (!ctx.WaitFor(ping_interval)) return;
  }
}

}  // namespace talvo::daemon
