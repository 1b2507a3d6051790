#!/usr/bin/env bash
# Backlog catch-up: a large Postfix log (default about 1 GB) already on disk,
# read from its start (start_from_end: false) by the agent pinned to one core,
# with heartbeats and action polls at short intervals against the loopback
# sink. Reports the catch-up rate (to the last event at the sink, and up to the
# last full batch), CPU-seconds per million lines and peak RSS, and whether
# heartbeats and polls kept their schedule while the agent was catching up:
# their count in the catch-up window against the count the interval allows,
# and the largest gap between two arrivals around the window against the
# configured interval.
#
#   bench/e2e_backlog.sh [megabytes]     (default 1024)
#
# Environment: AGENT_CPU (core to pin to, default 1), BATCH_SIZE (default
# 10000), HEARTBEAT_INTERVAL (default 1s), POLL_INTERVAL (default 500ms;
# both written as the configuration's durations) and those of
# bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK, TIMEOUT).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

MEGABYTES=${1:-1024}
CPU=${AGENT_CPU:-1}
BATCH_SIZE=${BATCH_SIZE:-10000}
HEARTBEAT_INTERVAL=${HEARTBEAT_INTERVAL:-1s}
POLL_INTERVAL=${POLL_INTERVAL:-500ms}

# Seconds of a duration text of the forms used here (500ms, 1s, 2m).
duration_seconds() {
  awk -v d="$1" 'BEGIN {
    n = d + 0; u = d; sub(/^[0-9.]+/, "", u)
    if (u == "ms") n /= 1000; else if (u == "m") n *= 60; else if (u != "s") { print "bad"; exit 1 }
    print n
  }'
}

build_release
make_work
leave_cpu "$CPU"

HB_S=$(duration_seconds "$HEARTBEAT_INTERVAL") || die "HEARTBEAT_INTERVAL: use ms, s or m"
POLL_S=$(duration_seconds "$POLL_INTERVAL") || die "POLL_INTERVAL: use ms, s or m"

# The generator's lines average about 140 bytes: size the log from a sample.
"$LOGGEN_BIN" 10000 1 >"$WORK/sample.log"
PER_LINE=$(($(stat -c %s "$WORK/sample.log") / 10000))
rm -f "$WORK/sample.log"
LINES=$((MEGABYTES * 1024 * 1024 / PER_LINE))
LOGFILE=$WORK/mail.log
log "generating $LINES lines (~$MEGABYTES MB)"
EXPECTED=$(make_postfix_log "$LINES" 1 "$LOGFILE")
BYTES=$(stat -c %s "$LOGFILE")
log "log: $LINES lines, $BYTES bytes, $EXPECTED delivery lines"

start_sink --full-batch "$BATCH_SIZE"
write_config "$BATCH_SIZE" 1s "" "postfix:$LOGFILE"
{
  echo "heartbeat_interval: $HEARTBEAT_INTERVAL"
  echo "poll_interval: $POLL_INTERVAL"
} >>"$WORK/agent.yaml"
log "load before the run: $(uptime)"
start_agent "$CPU"
measure_run "$AGENT_PID" "$AGENT_START_NS" "$LINES" "$EXPECTED" events full_ns events_at_full
CAUGHT_UP_NS=$(sink_field last_ns)
ROW=$(run_row "talvo-agent backlog" "$LINES")
# One more heartbeat and poll after the catch-up close the last gaps.
sleep "$(awk -v a="$HB_S" -v b="$POLL_S" 'BEGIN {print (a > b ? a : b) + 0.5}')"
curl -s --max-time 5 "$SINK_URL/arrivals" >"$WORK/arrivals.json"
stop_agent agent

echo "load: $(uptime)"
echo "log of $BYTES bytes read from its start, agent on core $CPU"
run_header
echo "$ROW"
python3 - "$WORK/arrivals.json" "$AGENT_START_NS" "$CAUGHT_UP_NS" "$HB_S" "$POLL_S" <<'PY'
import json, sys

arrivals = json.load(open(sys.argv[1]))
start, end = int(sys.argv[2]), int(sys.argv[3])
window = (end - start) / 1e9
for name, key, interval in (("heartbeats", "heartbeats", float(sys.argv[4])),
                            ("polls", "polls", float(sys.argv[5]))):
    times = sorted(arrivals[key])
    inside = [t for t in times if start <= t <= end]
    # Gaps between consecutive arrivals from the last one before the window
    # (or the start) to the first one after it.
    before = [t for t in times if t < start]
    after = [t for t in times if t > end]
    points = [before[-1] if before else start] + inside + after[:1]
    gaps = [(b - a) / 1e9 for a, b in zip(points, points[1:])]
    largest = max(gaps) if gaps else float("nan")
    first = (inside[0] - start) / 1e9 if inside else float("nan")
    allowed = int(window / interval)
    verdict = "kept" if gaps and largest <= 1.5 * interval and after else "NOT kept"
    print(f"{name}: {len(inside)} in the {window:.2f} s catch-up (the interval allows {allowed}); "
          f"largest gap {largest:.3f} s vs interval {interval:g} s; first {first:.3f} s after start: "
          f"schedule {verdict}")
PY
echo "targets: catch-up at the steady rate of bench/e2e_throughput.sh (>= 1500000 lines/s)" \
  "($(verdict "$RUN_STEADY" ">=" 1500000)), peak RSS < 40 MB ($(verdict "$RUN_PEAK_KB" "<" 40960));" \
  "run $RUN_STATUS"
