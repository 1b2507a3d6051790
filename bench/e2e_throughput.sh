#!/usr/bin/env bash
# End-to-end throughput: a realistic Postfix log file, read from its start by
# the agent pinned to one core, every delivery line hashed and shipped to a
# loopback sink. Reports lines/s (wall time from the agent's start to the last
# event at the sink, and the stream's own rate up to the last full batch), the
# agent's CPU-seconds (all threads) per million lines and its peak RSS (VmHWM).
# Then syslog-ng does the comparable job on the same file on the same core:
# tail, a regular expression filter keeping delivery lines, a regular
# expression parser taking the fields the agent reads, a JSON record per line
# ($(format-json)) and HTTP batches to the sink; the ratios of rate and CPU per
# line follow.
#
#   bench/e2e_throughput.sh [lines]        (default 1000000)
#
# With more than 1000000 lines, the agent first runs on a 1000000-line log
# (BASELINE_LINES) and a line compares the two runs.
#
# Environment: AGENT_CPU (core to pin to, default 1), BATCH_SIZE (default
# 10000, the largest the agent accepts), BASELINE_LINES (0: no baseline run),
# REDACT_ADDRESSES=1 (turns the agent's redact_addresses setting on),
# SKIP_SYSLOG_NG=1, and those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD,
# KEEP_WORK, TIMEOUT).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

LINES=${1:-1000000}
CPU=${AGENT_CPU:-1}
BATCH_SIZE=${BATCH_SIZE:-10000}
if ((LINES > 1000000)); then BASELINE_LINES=${BASELINE_LINES:-1000000}; else BASELINE_LINES=${BASELINE_LINES:-0}; fi

# Runs the agent on <log> (<lines> lines, <expected> delivery lines) with a
# fresh sink and buffer; leaves the results in RUN_*.
run_agent() {
  local logfile=$1 lines=$2 expected=$3 name=$4
  rm -rf "$WORK/buffer"
  mkdir -m 0700 "$WORK/buffer"
  as_agent_owner "$WORK/buffer"
  start_sink --full-batch "$BATCH_SIZE"
  write_config "$BATCH_SIZE" 1s "" "postfix:$logfile"
  if [[ -n ${REDACT_ADDRESSES:-} ]]; then echo "redact_addresses: true" >>"$WORK/agent.yaml"; fi
  log "$name: $lines lines (load: $(uptime))"
  start_agent "$CPU" "$name"
  measure_run "$AGENT_PID" "$AGENT_START_NS" "$lines" "$expected" events full_ns events_at_full
  stop_agent "$name"
  stop_pid "$SINK_PID"
  SINK_PID=""
}

# Writes syslog-ng's configuration for the log <file>, posting to <url> (or,
# without its http module, writing to the file <out>).
write_syslog_ng_conf() {
  local file=$1 url=$2 out=$3 conf=$4
  # One JSON record per delivery line, with the fields the agent reads.
  # shellcheck disable=SC2016  # syslog-ng's own template syntax
  local record='$(format-json --scope none queue_id=${.d.queue_id} to=${.d.to} relay=${.d.relay}'
  # shellcheck disable=SC2016
  record+=' relay_ip=${.d.relay_ip} relay_port=int(${.d.relay_port}) delay=${.d.delay}'
  # shellcheck disable=SC2016
  record+=' status=${.d.status} reply=${.d.reply})'
  local dest
  if [[ $NG_MODE == http ]]; then
    dest="http(url(\"$url\") method(\"POST\") headers(\"Content-Type: application/x-ndjson\")
       body('$record') delimiter(\"\\n\") batch-lines($BATCH_SIZE) batch-timeout(1000) workers(1))"
  else
    dest="file(\"$out\" template(\"$record\\n\"))"
  fi
  # The filter is the agent's queue-line pattern narrowed to deliveries; the
  # parser is its delivery pattern with the queue identifier in front.
  cat >"$conf" <<NGCONF
@version: 3.38
options { stats-freq(0); log-fifo-size(100000); };
source s_log { file("$file" flags(no-parse) follow-freq(1) log-fetch-limit(10000) log-iw-size(100000)); };
filter f_delivery { message('postfix(?:-\\w+)?/(?:\\w+/)?\\w+\\[\\d+\\]:\\s+[0-9A-Za-z]+:\\s+to=<' type(pcre)); };
parser p_delivery {
  regexp-parser(
    template("\${MESSAGE}") prefix(".d.")
    patterns('postfix(?:-\\w+)?/(?:\\w+/)?\\w+\\[\\d+\\]:\\s+(?<queue_id>[0-9A-Za-z]+):\\s+to=<(?<to>[^>]*)>,\\s+relay=(?<relay>[^\\[]*)\\[(?<relay_ip>[^\\]]+)\\]:(?<relay_port>\\d+).*?delay=(?<delay>[0-9.]+).*?status=(?<status>\\w+)\\s*\\((?<reply>.+)\\)')
  );
};
destination d_sink { $dest; };
log { source(s_log); filter(f_delivery); parser(p_delivery); destination(d_sink); flags(flow-control); };
NGCONF
}

ng_file_records() { if [[ -e $NG_OUT ]]; then wc -l <"$NG_OUT"; else echo 0; fi; }

build_release
make_work
leave_cpu "$CPU"  # the driver, its curl polls and the sink stay off the measured core

LOGFILE=$WORK/mail.log
EXPECTED=$(make_postfix_log "$LINES" 1 "$LOGFILE")
log "log: $LINES lines, $(stat -c %s "$LOGFILE") bytes, $EXPECTED delivery lines"

ROWS=()
if ((BASELINE_LINES > 0)); then
  BASE_LOG=$WORK/baseline.log
  BASE_EXPECTED=$(make_postfix_log "$BASELINE_LINES" 1 "$BASE_LOG")
  run_agent "$BASE_LOG" "$BASELINE_LINES" "$BASE_EXPECTED" agent-baseline
  ROWS+=("$(run_row "talvo-agent" "$BASELINE_LINES")")
  read -r B_STEADY B_CPU_PER_M B_PEAK_KB <<<"$RUN_STEADY $RUN_CPU_PER_M $RUN_PEAK_KB"
  rm -f "$BASE_LOG"
fi

run_agent "$LOGFILE" "$LINES" "$EXPECTED" agent
ROWS+=("$(run_row "talvo-agent" "$LINES")")
read -r A_STEADY A_CPU_PER_M A_PEAK_KB A_STATUS <<<"$RUN_STEADY $RUN_CPU_PER_M $RUN_PEAK_KB $RUN_STATUS"

# ---- syslog-ng ------------------------------------------------------------
NG_DONE=""
if [[ -z ${SKIP_SYSLOG_NG:-} ]] && command -v syslog-ng >/dev/null; then
  NG=$WORK/syslog-ng
  NG_OUT=$NG/out.ndjson
  mkdir -p "$NG"
  start_sink --full-batch "$BATCH_SIZE" --line-marker '"status":"'
  if ls /usr/lib/syslog-ng/*/libhttp.so >/dev/null 2>&1; then
    NG_MODE=http
  else
    NG_MODE="file"  # without syslog-ng-mod-http: less work than shipping
    log "syslog-ng-mod-http missing: syslog-ng writes its records to a file"
  fi
  write_syslog_ng_conf "$LOGFILE" "$SINK_URL/lines" "$NG_OUT" "$NG/syslog-ng.conf"
  log "syslog-ng: $LINES lines (load: $(uptime))"
  NG_START_NS=$(date +%s%N)
  taskset -c "$CPU" syslog-ng -F --no-caps -f "$NG/syslog-ng.conf" -R "$NG/persist" -p "$NG/pid" \
    -c "$NG/ctl" >"$NG/out.log" 2>&1 &
  AGENT_PID=$!  # so that cleanup stops it on an early exit
  if [[ $NG_MODE == http ]]; then
    measure_run "$AGENT_PID" "$NG_START_NS" "$LINES" "$EXPECTED" lines lines_full_ns lines_at_full
    MARKED=$(sink_field lines_marked)
    if ((MARKED != RUN_COUNT)); then
      RUN_STATUS="$RUN_STATUS; only $MARKED records carry a status"
    fi
  else
    read -r RUN_COUNT RUN_PEAK_KB <<<"$(wait_for_count ng_file_records "$EXPECTED" "$AGENT_PID")"
    RUN_CPU=$(awk -v t="$(proc_cpu_ticks "$AGENT_PID")" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')
    read -r RUN_SECONDS RUN_RATE RUN_CPU_PER_M <<<"$(awk -v a="$NG_START_NS" -v b="$(date +%s%N -r "$NG_OUT")" \
      -v l="$LINES" -v c="$RUN_CPU" 'BEGIN { s = (b - a) / 1e9; printf "%.3f %.0f %.3f", s, l / s, c / (l / 1e6) }')"
    RUN_STEADY=$RUN_RATE
    RUN_WAIT=$(awk -v ns="$(proc_runq_ns "$AGENT_PID")" 'BEGIN {printf "%.2f", ns / 1e9}')
    RUN_STATUS=complete
    ((RUN_COUNT >= EXPECTED)) || RUN_STATUS="INCOMPLETE ($RUN_COUNT of $EXPECTED)"
  fi
  stop_pid "$AGENT_PID"
  AGENT_PID=""
  if [[ $RUN_STATUS != complete ]]; then
    log "syslog-ng output:"
    tail -5 "$NG/out.log" >&2
  fi
  ROWS+=("$(run_row "syslog-ng ($NG_MODE)" "$LINES")")
  read -r N_STEADY N_CPU_PER_M <<<"$RUN_STEADY $RUN_CPU_PER_M"
  NG_DONE=1
fi

echo "load: $(uptime)"
run_header
printf '%s\n' "${ROWS[@]}"
echo "(steady: the rate from the start up to the last full batch of $BATCH_SIZE; the last, partial batch waits for the 1 s interval)"
echo "(stream: the rate from the first full batch to the last, without the start-up and the filling of the first batch)"
if ((BASELINE_LINES > 0)); then
  awk -v n="$LINES" -v b="$BASELINE_LINES" -v r="$A_STEADY" -v br="$B_STEADY" -v c="$A_CPU_PER_M" \
    -v bc="$B_CPU_PER_M" -v kb="$A_PEAK_KB" -v bkb="$B_PEAK_KB" 'BEGIN {
    printf "%d lines vs %d lines: steady rate x%.2f, CPU per line x%.2f, peak RSS %+.1f%%\n",
      n, b, r / br, c / bc, (kb - bkb) * 100 / bkb
  }'
fi
if [[ -n $NG_DONE ]]; then
  RATIO=$(awk -v a="$A_STEADY" -v n="$N_STEADY" 'BEGIN {printf "%.1f", (n > 0 ? a / n : 0)}')
  CPU_RATIO=$(awk -v a="$A_CPU_PER_M" -v n="$N_CPU_PER_M" 'BEGIN {printf "%.1f", (a > 0 ? n / a : 0)}')
  echo "talvo-agent vs syslog-ng: ${RATIO}x the lines/s (steady), ${CPU_RATIO}x less CPU per line" \
    "(target 12x: $(verdict "$RATIO" ">=" 12))"
fi
echo "targets: steady >= 1500000 lines/s ($(verdict "$A_STEADY" ">=" 1500000))," \
  "<= 0.75 CPU-s per M lines ($(verdict "$A_CPU_PER_M" "<=" 0.75))," \
  "peak RSS < 40 MB ($(verdict "$A_PEAK_KB" "<" 40960)); run $A_STATUS"
