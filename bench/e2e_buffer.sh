#!/usr/bin/env bash
# The disk buffer end to end, in two phases against the loopback sink.
#
# Write: the sink refuses every ingest (503), so each batch fails and goes to
# the encrypted disk buffer. The agent, pinned to one core, reads a Postfix log
# from its start; the buffer file is watched every millisecond until it holds
# one line per delivery line. Reports events/s into the buffer over the whole
# stream and from the first write to the last full batch (both bound by
# reading, parsing and hashing as well), and events/s while the file grew (the time the
# batching task spent writing, as seen from outside: the sum of the
# millisecond samples in which the file grew).
#
# Drain: the agent is stopped, the sink accepts again, and a fresh agent (same
# configuration and buffer, its collector on an empty log) drains the buffer at
# start-up. Reports the drain's time and rate from the agent's start to the
# last event at the sink, the agent's "draining buffer" to "drained buffered
# events" time, and the peak RSS of the draining agent, which must not grow
# with the buffer's size.
#
#   bench/e2e_buffer.sh [lines]     (default 420000: about 100 MB of buffer)
#
# Environment: AGENT_CPU (core to pin to, default 1), BATCH_SIZE (default
# 10000) and those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK,
# TIMEOUT).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

LINES=${1:-420000}
CPU=${AGENT_CPU:-1}
BATCH_SIZE=${BATCH_SIZE:-10000}

build_release
make_work
leave_cpu "$CPU"

LOGFILE=$WORK/mail.log
EXPECTED=$(make_postfix_log "$LINES" 1 "$LOGFILE")
log "log: $LINES lines, $(stat -c %s "$LOGFILE") bytes, $EXPECTED delivery lines"
BUFFER_FILE=$WORK/buffer/events.ndjson

# ---- write: every batch refused -------------------------------------------
start_sink --fail-ingest
BUFFER_MAX_SIZE=4GB write_config "$BATCH_SIZE" 1s "" "postfix:$LOGFILE"
# Failed sends are retried after 1 ms instead of the default 1 s, so that the
# first batches reach the buffer (and the breaker opens) without waiting.
{
  echo "retry:"
  echo "  initial_backoff: 1ms"
  echo "  max_backoff: 1ms"
} >>"$WORK/agent.yaml"
log "write phase (load: $(uptime))"
start_agent "$CPU" agent-write
# Prints: lines, time of the last growth, time of the first growth and lines
# then, lines after the last full batch, time they were there, seconds of
# the samples in which the file grew.
WRITE=$(python3 - "$BUFFER_FILE" "$EXPECTED" "$BATCH_SIZE" "$AGENT_PID" "$TIMEOUT" <<'PY'
import os, sys, time

path, expected, batch, pid, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
full = expected // batch * batch  # lines in the buffer after the last full batch
lines = size = offset = 0
last_growth = steady_ns = first_ns = first_lines = 0
active = 0.0
prev = last_change = time.monotonic()
deadline = prev + timeout
fd = None
while lines < expected and prev < deadline and prev - last_change < 60:
    time.sleep(0.001)
    now = time.monotonic()
    try:
        grown = os.stat(path).st_size
    except FileNotFoundError:
        grown = 0
    if grown > size:
        active += now - prev
        size = grown
        last_growth = time.time_ns()
        last_change = now
        if fd is None:
            fd = os.open(path, os.O_RDONLY)
        # Count the new line feeds (the file only grows while nothing drains).
        while offset < size:
            chunk = os.pread(fd, min(size - offset, 1 << 20), offset)
            if not chunk:
                break
            lines += chunk.count(b"\n")
            offset += len(chunk)
        if not first_ns:
            first_ns, first_lines = last_growth, lines
        if not steady_ns and lines >= full:
            steady_ns = last_growth
    else:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
    prev = now
print(lines, last_growth, first_ns, first_lines, full, steady_ns, f"{active:.4f}")
PY
)
read -r W_LINES W_LAST_NS W_FIRST_NS W_FIRST_LINES W_FULL W_FULL_NS W_ACTIVE <<<"$WRITE"
W_TICKS=$(proc_cpu_ticks "$AGENT_PID")
W_RUNQ=$(proc_runq_ns "$AGENT_PID")
W_PEAK_KB=$(proc_kb "$AGENT_PID" VmHWM)
REFUSED=$(sink_field refused_events)
WRITE_START_NS=$AGENT_START_NS
stop_agent agent-write
AFTER_STOP=$(grep -c '' "$BUFFER_FILE" || true)
BUFFER_BYTES=$(stat -c %s "$BUFFER_FILE")
((W_LINES >= EXPECTED)) || log "the buffer holds only $W_LINES of $EXPECTED events"

# ---- drain: a fresh agent, the sink accepting -----------------------------
curl -s --max-time 5 -X POST "$SINK_URL/fail-ingest/off" >/dev/null
: >"$WORK/empty.log"
chmod 0644 "$WORK/empty.log"
# The same configuration (the buffer's key comes from its hmac_key), its
# collector on an empty log so that only the buffer's events arrive.
sed -i "s|log_path: \"$LOGFILE\"|log_path: \"$WORK/empty.log\"|" "$WORK/agent.yaml"
log "drain phase: $AFTER_STOP events, $BUFFER_BYTES bytes (load: $(uptime))"
start_agent "$CPU" agent-drain
read -r D_COUNT D_PEAK_KB <<<"$(wait_for_count "sink_field events" "$AFTER_STOP" "$AGENT_PID")"
D_LAST_NS=$(sink_field last_ns)
D_FIRST_NS=$(sink_field first_ns)
D_TICKS=$(proc_cpu_ticks "$AGENT_PID")
D_RUNQ=$(proc_runq_ns "$AGENT_PID")
wait_for_text "$WORK/agent-drain.log" "drained buffered events" 10 "$AGENT_PID" || true
LEFT=$(stat -c %s "$BUFFER_FILE" 2>/dev/null || echo 0)
# The agent's own drain time, from its two log records (millisecond times).
DRAIN_LOG_S=$(python3 - "$WORK/agent-drain.log" <<'PY'
import datetime, json, sys

times = {}
for line in open(sys.argv[1]):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    if rec.get("msg") in ("draining buffer", "drained buffered events"):
        times.setdefault(rec["msg"], datetime.datetime.fromisoformat(rec["time"].replace("Z", "+00:00")))
if len(times) == 2:
    print("%.3f" % (times["drained buffered events"] - times["draining buffer"]).total_seconds())
else:
    print("n/a")
PY
)
DRAIN_START_NS=$AGENT_START_NS
stop_agent agent-drain

HZ=$(getconf CLK_TCK)
echo "load: $(uptime)"
awk -v n="$W_LINES" -v want="$EXPECTED" -v b="$BUFFER_BYTES" -v a="$WRITE_START_NS" -v l="$W_LAST_NS" \
  -v full="$W_FULL" -v fns="$W_FULL_NS" -v act="$W_ACTIVE" -v t="$W_TICKS" -v hz="$HZ" -v kb="$W_PEAK_KB" \
  -v refused="$REFUSED" -v rq="$W_RUNQ" -v f0="$W_FIRST_NS" -v fl="$W_FIRST_LINES" 'BEGIN {
  s = (l - a) / 1e9
  printf "buffer write (ingest refused, agent on one core): %d of %d events, %.1f MB in %.3f s = %.0f events/s;\n",
    n, want, b / 1048576, s, n / s
  if (fns > f0 && f0 > 0) printf "  from the first write to the last full batch %.0f events/s;\n", (full - fl) / ((fns - f0) / 1e9)
  printf "  while the file grew (%.3f s in 1 ms samples) %.0f events/s;\n", act, (act > 0 ? n / act : 0)
  printf "  agent CPU %.2f s (%.2f us per event), waited %.2f s for a core, peak RSS %.1f MB;\n",
    t / hz, t / hz / n * 1e6, rq / 1e9, kb / 1024
  printf "  %d events reached the sink and were refused\n", refused
}'
awk -v n="$D_COUNT" -v want="$AFTER_STOP" -v b="$BUFFER_BYTES" -v a="$DRAIN_START_NS" -v l="$D_LAST_NS" \
  -v t="$D_TICKS" -v hz="$HZ" -v kb="$D_PEAK_KB" -v logs="$DRAIN_LOG_S" -v left="$LEFT" -v f="$D_FIRST_NS" -v rq="$D_RUNQ" 'BEGIN {
  s = (l - a) / 1e9
  printf "buffer drain (at start-up, sink accepting): %d of %d events, %.1f MB in %.3f s = %.0f events/s, %.1f MB/s;\n",
    n, want, b / 1048576, s, n / s, b / 1048576 / s
  printf "  first batch at the sink %.3f s after the start;", (f - a) / 1e9
  printf " \"draining buffer\" to \"drained buffered events\": %s s;\n", logs
  printf "  agent CPU %.2f s, waited %.2f s for a core; peak RSS %.1f MB;", t / hz, rq / 1e9, kb / 1024
  printf " %d bytes left in the buffer\n", left
}'
WRITE_RATE=$(awk -v n="$W_LINES" -v act="$W_ACTIVE" 'BEGIN {printf "%.0f", (act > 0 ? n / act : 0)}')
STATUS=complete
((W_LINES >= EXPECTED && AFTER_STOP == W_LINES && D_COUNT >= AFTER_STOP && LEFT == 0)) ||
  STATUS="INCOMPLETE (buffered $W_LINES, after stop $AFTER_STOP, drained $D_COUNT, $LEFT bytes left)"
echo "targets: write >= 300000 events/s while the file grew ($(verdict "$WRITE_RATE" ">=" 300000))," \
  "drain of ~100 MB bounded in memory: peak RSS < 40 MB ($(verdict "$D_PEAK_KB" "<" 40960)); run $STATUS"
