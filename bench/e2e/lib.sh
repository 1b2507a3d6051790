# shellcheck shell=bash
# shellcheck disable=SC2034  # AGENT_START_NS and RUN_* are read by the scripts
# Shared helpers of the end-to-end benchmark scripts (sourced, not run).
#
# Settings from the environment:
#   BUILD_DIR    build tree with talvo-agent, talvo_bench_sink and
#                postfix_loggen (default: <repo>/build/release, the release
#                preset's tree)
#   SKIP_BUILD=1 use the binaries already in BUILD_DIR
#   KEEP_WORK=1  keep the temporary directory (config, logs, agent output)
#   TIMEOUT      seconds to wait for a run to deliver everything (default 600)

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build/release}
AGENT_BIN=$BUILD_DIR/src/talvo-agent
SINK_BIN=$BUILD_DIR/bench/talvo_bench_sink
LOGGEN_BIN=$BUILD_DIR/bench/postfix_loggen
# The agent refuses root; as root it runs as nobody.
AGENT_UID=65534
AGENT_GID=65534

TIMEOUT=${TIMEOUT:-600}

SINK_PID=""
AGENT_PID=""
AGENT_START_NS=""
WORK=""

log() { printf '%s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Builds the optimised binaries (the release preset, benchmarks on).
build_release() {
  if [[ -n ${SKIP_BUILD:-} ]]; then
    [[ -x $AGENT_BIN && -x $SINK_BIN && -x $LOGGEN_BIN ]] || die "SKIP_BUILD set but binaries missing in $BUILD_DIR"
    return
  fi
  if [[ $BUILD_DIR == "$BENCH_ROOT/build/release" ]]; then
    (cd "$BENCH_ROOT" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target talvo-agent talvo_bench_sink postfix_loggen) >&2
  else
    cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BENCH=ON >/dev/null
    cmake --build "$BUILD_DIR" --target talvo-agent talvo_bench_sink postfix_loggen >&2
  fi
}

# A temporary directory that the agent's user can read and write; removed at
# exit together with the processes started here.
make_work() {
  WORK=$(mktemp -d /tmp/talvo-bench.XXXXXX)
  chmod 0755 "$WORK"
  mkdir -m 0700 "$WORK/buffer"
  as_agent_owner "$WORK/buffer"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

cleanup() {
  stop_pid "$AGENT_PID"
  stop_pid "$SINK_PID"
  if [[ -n ${KEEP_WORK:-} ]]; then
    log "kept $WORK"
  elif [[ -n $WORK ]]; then
    rm -rf "$WORK"
  fi
}

# Hands a path to the agent's user when running as root.
as_agent_owner() {
  if [[ $(id -u) == 0 ]]; then chown -R "$AGENT_UID:$AGENT_GID" "$@"; fi
}

# Sends SIGTERM to a process started by these scripts and waits for it.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Starts the sink on a free loopback port; sets SINK_PID and SINK_URL.
start_sink() {
  local port_file=$WORK/sink.port
  rm -f "$port_file"  # a sink started before left its port here
  "$SINK_BIN" --addr 127.0.0.1:0 --port-file "$port_file" "$@" >"$WORK/sink.out" 2>"$WORK/sink.err" &
  SINK_PID=$!
  for _ in $(seq 100); do
    [[ -s $port_file ]] && break
    kill -0 "$SINK_PID" 2>/dev/null || die "sink exited: $(cat "$WORK/sink.err")"
    sleep 0.05
  done
  [[ -s $port_file ]] || die "sink did not start"
  SINK_URL="http://127.0.0.1:$(cat "$port_file")"
}

# One field of the sink's totals: sink_field events
sink_field() {
  curl -s --max-time 5 "$SINK_URL/count" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Writes the agent's configuration to $WORK/agent.yaml (mode 0600, owned by
# the agent's user). BUFFER_MAX_SIZE, when set, becomes the buffer's
# "max_size"; top-level settings may be appended to the file afterwards.
#   write_config <batch_size> <batch_interval> <metrics_addr or ""> <type:path>...
write_config() {
  local batch_size=$1 batch_interval=$2 metrics_addr=$3
  shift 3
  local cfg=$WORK/agent.yaml
  {
    echo 'agent_id: "bench-agent"'
    echo "token: \"$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')\""
    echo 'msp_id: "bench-msp"'
    echo "hmac_key: \"$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')\""
    echo "signing_key: \"$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')\""
    echo 'version: "bench"'
    echo "ingestion_url: \"$SINK_URL\""
    echo "control_plane_url: \"$SINK_URL\""
    echo "collectors:"
    local entry
    for entry in "$@"; do
      echo "  - type: ${entry%%:*}"
      echo "    log_path: \"${entry#*:}\""
      echo "    start_from_end: false"
    done
    echo "batch_size: $batch_size"
    echo "batch_interval: $batch_interval"
    echo "log_level: info"
    echo "buffer:"
    echo "  path: \"$WORK/buffer\""
    if [[ -n ${BUFFER_MAX_SIZE:-} ]]; then echo "  max_size: \"$BUFFER_MAX_SIZE\""; fi
    if [[ -n $metrics_addr ]]; then
      echo "metrics:"
      echo "  enabled: true"
      echo "  addr: \"$metrics_addr\""
    fi
  } >"$cfg"
  chmod 0600 "$cfg"
  as_agent_owner "$cfg"
}

# The command prefix that runs a program as the agent's user.
agent_runner() {
  if [[ $(id -u) == 0 ]]; then
    echo "setpriv --reuid=$AGENT_UID --regid=$AGENT_GID --clear-groups"
  fi
}

# Prints "field<TAB>value" of /proc/<pid>/status, in kB.
proc_kb() {
  sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null
}

# utime+stime of a process (all its threads, dead ones included), in clock
# ticks.
proc_cpu_ticks() {
  # The command name (field 2) may hold spaces: cut after its closing paren.
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  # Fields 14 and 15 of the full line are fields 12 and 13 after the name.
  awk '{print $12 + $13}' <<<"$rest"
}

# Sum of the on-CPU nanoseconds of the live threads of a process.
proc_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}

# Sum of the nanoseconds the live threads of a process spent runnable but
# waiting for a core (other processes on the machine took it).
proc_runq_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {printf "%.0f\n", s}'
}

# Waits until the file contains the text, up to <seconds>.
wait_for_text() {
  local file=$1 text=$2 seconds=$3 pid=${4:-}
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

# Starts the agent on $WORK/agent.yaml, its output in $WORK/<name>.log and
# .err (default "agent"), pinned to the cores of the taskset list <cpus> when
# one is given. Sets AGENT_PID and AGENT_START_NS (just before the exec).
#   start_agent [cpus] [name]
start_agent() {
  local cpus=${1:-} name=${2:-agent}
  local pin=()
  if [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi
  AGENT_START_NS=$(date +%s%N)
  # shellcheck disable=SC2046  # the runner prefix is words
  "${pin[@]}" $(agent_runner) "$AGENT_BIN" run "$WORK/agent.yaml" >"$WORK/$name.log" 2>"$WORK/$name.err" &
  AGENT_PID=$!
}

# Stops the agent started by start_agent and shows its first errors, if any.
stop_agent() {
  local name=${1:-agent}
  stop_pid "$AGENT_PID"
  AGENT_PID=""
  if grep -q '"level":"ERROR"' "$WORK/$name.log" 2>/dev/null; then
    log "agent errors:"
    grep '"level":"ERROR"' "$WORK/$name.log" | head -5 >&2 || true
  fi
}

# Keeps the calling script and what it starts later (sink, curl polls) off
# core <cpu>, so that a process pinned there has it to itself.
leave_cpu() {
  local others
  others=$(python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != $1))")
  if [[ -n $others ]]; then taskset -pc "$others" $$ >/dev/null; fi
}

# Writes a Postfix log of <lines> lines from the generator's <seed> to <file>,
# readable by the agent's user; prints its count of delivery lines (one event
# each).
make_postfix_log() {
  local lines=$1 seed=$2 file=$3
  "$LOGGEN_BIN" "$lines" "$seed" >"$file"
  chmod 0644 "$file"
  grep -c 'status=' "$file" || true
}

# Waits until `<count command>` reaches <expected>, sampling the peak RSS
# (VmHWM) of <pid>; prints "<count> <peak_kb>". Gives up when nothing new
# arrives for 60 s, when the process ends, or after TIMEOUT seconds.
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

# Waits for the process <pid>, started at <start_ns>, to deliver <expected>
# records of a log of <lines> lines to the sink, and measures the run. The
# sink's fields name the record count, and the time of the last full batch
# with the count at that point (sink option --full-batch).
#   measure_run <pid> <start_ns> <lines> <expected> <count> <full_ns> <at_full>
# Sets RUN_COUNT, RUN_PEAK_KB, RUN_SECONDS (start to the last record),
# RUN_RATE (lines/s over that time), RUN_STEADY (lines/s up to the last full
# batch, lines counted in proportion to the records delivered by then; the
# last, partial batch waits for the batch interval), RUN_STREAM (lines/s from
# the first full batch to the last: the same without the start-up and the
# filling of the first batch; 0 with fewer than two full batches), RUN_CPU (utime+stime of
# all threads, seconds), RUN_CPU_PER_M (CPU-seconds per million lines) and
# RUN_WAIT (seconds its live threads were runnable but waiting for a core:
# the share of a busy machine in the time) and RUN_STATUS ("complete" or
# "INCOMPLETE (n of m)").
measure_run() {
  local pid=$1 start_ns=$2 lines=$3 expected=$4 count_field=$5 full_field=$6 at_full_field=$7
  read -r RUN_COUNT RUN_PEAK_KB <<<"$(wait_for_count "sink_field $count_field" "$expected" "$pid")"
  local last_ns full_ns at_full first_full_ns at_first_full ticks runq
  last_ns=$(sink_field last_ns)
  full_ns=$(sink_field "$full_field")
  at_full=$(sink_field "$at_full_field")
  # The sink's fields of the first full batch: "full_ns" -> "first_full_ns",
  # "events_at_full" -> "events_at_first_full" (and so for "lines_...").
  first_full_ns=$(sink_field "${full_field/full_ns/first_full_ns}")
  at_first_full=$(sink_field "${at_full_field/at_full/at_first_full}")
  ticks=$(proc_cpu_ticks "$pid" 2>/dev/null || echo 0)
  runq=$(proc_runq_ns "$pid")
  RUN_WAIT=$(awk -v ns="${runq:-0}" 'BEGIN {printf "%.2f", ns / 1e9}')
  RUN_STATUS=complete
  ((RUN_COUNT >= expected)) || RUN_STATUS="INCOMPLETE ($RUN_COUNT of $expected)"
  read -r RUN_SECONDS RUN_RATE RUN_STEADY RUN_STREAM RUN_CPU RUN_CPU_PER_M <<<"$(
    awk -v lines="$lines" -v want="$expected" -v a="$start_ns" -v b="$last_ns" -v f="$full_ns" \
      -v af="${at_full:-0}" -v f1="${first_full_ns:-0}" -v af1="${at_first_full:-0}" -v t="$ticks" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
      s = (b - a) / 1e9; if (s <= 0) s = 1e-9
      steady = 0
      if (f > a && af > 0 && want > 0) steady = (lines * af / want) / ((f - a) / 1e9)
      stream = 0
      if (f1 > 0 && f > f1 && af > af1 && want > 0) stream = (lines * (af - af1) / want) / ((f - f1) / 1e9)
      cpu = t / hz
      printf "%.3f %.0f %.0f %.0f %.2f %.3f\n", s, lines / s, steady, stream, cpu, cpu / (lines / 1e6)
    }')"
}

# The header and one row of the table that measure_run's results fill.
#   run_header; run_row <who> <lines>
run_header() {
  printf '%-24s %10s %9s %8s %10s %10s %10s %7s %9s %8s %7s\n' "" lines records "time s" "lines/s" "steady/s" \
    "stream/s" "CPU s" "CPU s/M" "RSS MB" "wait s"
}
run_row() {
  local who=$1 lines=$2
  awk -v who="$who" -v l="$lines" -v n="$RUN_COUNT" -v s="$RUN_SECONDS" -v r="$RUN_RATE" -v st="$RUN_STEADY" \
    -v sr="${RUN_STREAM:-0}" -v c="$RUN_CPU" -v cm="$RUN_CPU_PER_M" -v kb="$RUN_PEAK_KB" -v w="${RUN_WAIT:-0}" \
    -v status="$RUN_STATUS" 'BEGIN {
    printf "%-24s %10d %9d %8.3f %10.0f %10.0f %10.0f %7.2f %9.3f %8.1f %7.2f", who, l, n, s, r, st, sr, c, cm, kb / 1024, w
    if (status != "complete") printf "  %s", status
    printf "\n"
  }'
}

# "met" or "NOT met": whether <value> <op> <target> holds (op: "<", "<="
# or ">=").
verdict() {
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = (op == "<") ? (v < t) : (op == "<=") ? (v <= t) : (v >= t)
    print ok ? "met" : "NOT met"
  }'
}
