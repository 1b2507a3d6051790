#!/usr/bin/env bash
# End-to-end throughput: a realistic Postfix log file, read from its start by
# the agent pinned to one core, every delivery line hashed and shipped to a
# loopback sink. Reports lines/s and events/s (wall time from the agent's start
# to the last event at the sink) and the agent's peak RSS (VmHWM). Then, when
# syslog-ng is installed, the same file read by syslog-ng on the same core,
# its delivery lines shipped over HTTP to the same kind of sink (or, without
# syslog-ng-mod-http, written to a file).
#
#   bench/e2e_throughput.sh [lines]        (default 1000000)
#
# Environment: AGENT_CPU (core to pin to, default 1), BATCH_SIZE (default
# 10000, the largest the agent accepts), REDACT_ADDRESSES=1 (turns the
# agent's redact_addresses setting on), SKIP_SYSLOG_NG=1,
# TIMEOUT (seconds to wait for the last event, default 600), and those of
# bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

LINES=${1:-1000000}
CPU=${AGENT_CPU:-1}
TIMEOUT=${TIMEOUT:-600}
BATCH_SIZE=${BATCH_SIZE:-10000}

# Waits until `<count command>` reaches <expected>, sampling the peak RSS of
# <pid>; prints "<count> <peak_kb>". Gives up when nothing new arrives for
# 60 s, when the process ends, or after TIMEOUT.
wait_for_count() {
  local counter=$1 expected=$2 pid=$3
  local count=0 peak=0 hwm now changed=$SECONDS deadline=$((SECONDS + TIMEOUT))
  while ((SECONDS < deadline)); do
    hwm=$(proc_kb "$pid" VmHWM)
    if [[ -n $hwm ]] && ((hwm > peak)); then peak=$hwm; fi
    now=$($counter)
    [[ -n $now ]] || now=0
    if ((now != count)); then
      count=$now
      changed=$SECONDS
    fi
    if ((count >= expected || SECONDS - changed > 60)); then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  hwm=$(proc_kb "$pid" VmHWM)
  if [[ -n $hwm ]] && ((hwm > peak)); then peak=$hwm; fi
  echo "$count $peak"
}

# Prints the result line of one run.
report() {
  local who=$1 count=$2 expected=$3 start_ns=$4 last_ns=$5 peak_kb=$6
  local status="complete"
  ((count >= expected)) || status="INCOMPLETE ($count of $expected)"
  awk -v who="$who" -v lines="$LINES" -v ev="$count" -v a="$start_ns" -v b="$last_ns" -v kb="$peak_kb" \
    -v st="$status" 'BEGIN {
    s = (b - a) / 1e9
    printf "%-22s %s: %d lines, %d events in %.3f s = %.0f lines/s, %.0f events/s; peak RSS %.1f MB\n",
      who, st, lines, ev, s, lines / s, ev / s, kb / 1024
  }'
}

ng_file_lines() { if [[ -e $NG_OUT ]]; then wc -l <"$NG_OUT"; else echo 0; fi; }

build_release
make_work

# The driver, its curl polls and the sink stay off the measured core.
OTHER_CPUS=$(python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != $CPU))")
if [[ -n $OTHER_CPUS ]]; then taskset -pc "$OTHER_CPUS" $$ >/dev/null; fi

# ---- the log --------------------------------------------------------------
LOGFILE=$WORK/mail.log
"$LOGGEN_BIN" "$LINES" 1 >"$LOGFILE"
chmod 0644 "$LOGFILE"
EXPECTED=$(grep -c 'status=' "$LOGFILE" || true)
BYTES=$(stat -c %s "$LOGFILE")
log "log: $LINES lines, $BYTES bytes, $EXPECTED delivery lines"

# ---- the agent ------------------------------------------------------------
start_sink --full-batch "$BATCH_SIZE"
write_config "$BATCH_SIZE" 1s "" "postfix:$LOGFILE"
if [[ -n ${REDACT_ADDRESSES:-} ]]; then
  echo "redact_addresses: true" >>"$WORK/agent.yaml"
  log "redact_addresses: true"
fi
log "load before the agent run: $(uptime)"
START_NS=$(date +%s%N)
# shellcheck disable=SC2046  # the runner prefix is words
taskset -c "$CPU" $(agent_runner) "$AGENT_BIN" run "$WORK/agent.yaml" >"$WORK/agent.log" 2>"$WORK/agent.err" &
AGENT_PID=$!
read -r COUNT PEAK_KB <<<"$(wait_for_count "sink_field events" "$EXPECTED" "$AGENT_PID")"
LAST_NS=$(sink_field last_ns)
FULL_NS=$(sink_field full_ns)
AT_FULL=$(sink_field events_at_full)
AGENT_LINE=$(report talvo-agent "$COUNT" "$EXPECTED" "$START_NS" "$LAST_NS" "$PEAK_KB")
# The last batch is partial and leaves only at the next batch interval tick;
# up to the last full batch the rate is the stream's own.
STEADY_LINE=$(awk -v lines="$LINES" -v ev="$AT_FULL" -v want="$EXPECTED" -v a="$START_NS" -v b="$FULL_NS" 'BEGIN {
  if (b <= a || ev <= 0) { print "no full batch arrived"; exit }
  s = (b - a) / 1e9; l = lines * ev / want
  printf "up to the last full batch: %d events (%.0f lines) in %.3f s = %.0f lines/s, %.0f events/s", ev, l, s, l / s, ev / s
}')
AGENT_CPU_S=$(awk -v t="$(proc_cpu_ticks "$AGENT_PID" 2>/dev/null || echo 0)" -v hz="$(getconf CLK_TCK)" \
  'BEGIN {printf "%.2f", t / hz}')
stop_pid "$AGENT_PID"
AGENT_PID=""
log "$AGENT_LINE"
log "$STEADY_LINE"
if grep -q '"level":"ERROR"' "$WORK/agent.log"; then
  log "agent errors:"
  grep '"level":"ERROR"' "$WORK/agent.log" | head -5 >&2 || true
fi
stop_pid "$SINK_PID"
SINK_PID=""

# ---- syslog-ng ------------------------------------------------------------
SYSLOG_LINE=""
if [[ -z ${SKIP_SYSLOG_NG:-} ]] && command -v syslog-ng >/dev/null; then
  start_sink
  NG=$WORK/syslog-ng
  NG_OUT=$NG/out.txt
  mkdir -p "$NG"
  if ls /usr/lib/syslog-ng/*/libhttp.so >/dev/null 2>&1; then
    NG_MODE=http
    NG_DEST="http(url(\"$SINK_URL/lines\") method(\"POST\") body(\"\${MESSAGE}\") delimiter(\"\\n\")
              batch-lines(10000) batch-timeout(1000) workers(1))"
    NG_COUNT="sink_field lines"
  else
    # Without syslog-ng-mod-http the delivery lines go to a file, which is
    # less work than shipping them.
    NG_MODE="file"
    NG_DEST="file(\"$NG_OUT\" template(\"\${MESSAGE}\\n\"))"
    NG_COUNT="ng_file_lines"
  fi
  cat >"$NG/syslog-ng.conf" <<NGCONF
@version: 3.38
options { stats-freq(0); log-fifo-size(100000); };
source s_log { file("$LOGFILE" flags(no-parse) follow-freq(1) log-fetch-limit(10000) log-iw-size(100000)); };
filter f_delivery { message("status=" type(string) flags(substring)); };
destination d_sink { $NG_DEST; };
log { source(s_log); filter(f_delivery); destination(d_sink); flags(flow-control); };
NGCONF
  START_NS=$(date +%s%N)
  taskset -c "$CPU" syslog-ng -F --no-caps -f "$NG/syslog-ng.conf" -R "$NG/persist" -p "$NG/pid" \
    -c "$NG/ctl" >"$NG/out.log" 2>&1 &
  AGENT_PID=$!  # so that cleanup stops it on an early exit
  read -r COUNT PEAK_KB <<<"$(wait_for_count "$NG_COUNT" "$EXPECTED" "$AGENT_PID")"
  if [[ $NG_MODE == http ]]; then
    LAST_NS=$(sink_field last_ns)
  else
    LAST_NS=$(date +%s%N -r "$NG_OUT")
  fi
  SYSLOG_LINE=$(report "syslog-ng ($NG_MODE)" "$COUNT" "$EXPECTED" "$START_NS" "$LAST_NS" "$PEAK_KB")
  stop_pid "$AGENT_PID"
  AGENT_PID=""
  if ((COUNT < EXPECTED)); then
    log "syslog-ng output:"
    tail -5 "$NG/out.log" >&2
  fi
fi

echo "load: $(uptime)"
echo "$AGENT_LINE (agent cpu ${AGENT_CPU_S} s)"
echo "                       $STEADY_LINE"
if [[ -n $SYSLOG_LINE ]]; then echo "$SYSLOG_LINE"; fi
echo "targets: >= 1000000 lines/s on one core, peak RSS < 40 MB"
