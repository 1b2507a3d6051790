#!/usr/bin/env bash
# Idle cost: the agent with three log collectors (postfix, exim, opensmtpd) on
# three log files that never change, metrics on, heartbeat and poll at their
# default intervals against the loopback sink. After start-up settles, the
# CPU time (utime+stime of all threads, /proc/<pid>/stat) used over an idle
# window is reported.
#
#   bench/idle_cpu.sh [seconds]     (default 60)
#
# Environment: SETTLE (seconds after "all tasks started" before the window,
# default 2) and those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

IDLE=${1:-60}
SETTLE=${SETTLE:-2}

build_release
make_work
# shellcheck disable=SC2119  # no sink options
start_sink

LOGS=()
for type in postfix exim opensmtpd; do
  : >"$WORK/$type.log"
  chmod 0644 "$WORK/$type.log"
  LOGS+=("$type:$WORK/$type.log")
done
write_config 500 5s "127.0.0.1:$(free_port)" "${LOGS[@]}"

# shellcheck disable=SC2046  # the runner prefix is words
$(agent_runner) "$AGENT_BIN" run "$WORK/agent.yaml" >"$WORK/agent.log" 2>"$WORK/agent.err" &
AGENT_PID=$!
wait_for_text "$WORK/agent.log" "all tasks started" 30 "$AGENT_PID" ||
  die "the agent did not start: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"
sleep "$SETTLE"

HZ=$(getconf CLK_TCK)
T0=$(proc_cpu_ticks "$AGENT_PID")
N0=$(proc_cpu_ns "$AGENT_PID")
HB0=$(sink_field heartbeats)
P0=$(sink_field polls)
log "idle for $IDLE s (load: $(uptime))"
sleep "$IDLE"
kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"
T1=$(proc_cpu_ticks "$AGENT_PID")
N1=$(proc_cpu_ns "$AGENT_PID")
HB1=$(sink_field heartbeats)
P1=$(sink_field polls)
THREADS=$(find /proc/"$AGENT_PID"/task -mindepth 1 -maxdepth 1 | wc -l)
RSS=$(proc_kb "$AGENT_PID" VmRSS)

echo "load: $(uptime)"
awk -v t=$((T1 - T0)) -v hz="$HZ" -v ns=$((N1 - N0)) -v idle="$IDLE" -v hb=$((HB1 - HB0)) -v p=$((P1 - P0)) \
  -v th="$THREADS" -v rss="$RSS" 'BEGIN {
  printf "talvo-agent idle %d s: %.3f CPU-seconds (utime+stime, %d ticks of 1/%d s); %.4f s on-CPU by schedstat;\n",
    idle, t / hz, t, hz, ns / 1e9
  printf "  %d heartbeats, %d polls in the window; %d threads; RSS %.1f MB\n", hb, p, th, rss / 1024
}'
# Judged on the larger of the two figures: utime+stime counts exited
# threads too but moves in whole ticks; schedstat is exact for live threads.
IDLE_CPU=$(awk -v t=$((T1 - T0)) -v hz="$HZ" -v ns=$((N1 - N0)) -v idle="$IDLE" 'BEGIN {
  c = t / hz; if (ns / 1e9 > c) c = ns / 1e9
  printf "%.4f", c * 60 / idle
}')
echo "target: < 0.1 CPU-seconds in 60 s, three collectors, metrics on: $(verdict "$IDLE_CPU" "<" 0.1)" \
  "(${IDLE_CPU} s per 60 s, the larger of the two figures)"
