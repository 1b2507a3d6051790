# shellcheck shell=bash
# Shared helpers of the end-to-end benchmark scripts (sourced, not run).
#
# Settings from the environment:
#   BUILD_DIR    build tree with talvo-agent, talvo_bench_sink and
#                postfix_loggen (default: <repo>/build/release, the release
#                preset's tree)
#   SKIP_BUILD=1 use the binaries already in BUILD_DIR
#   KEEP_WORK=1  keep the temporary directory (config, logs, agent output)

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build/release}
AGENT_BIN=$BUILD_DIR/src/talvo-agent
SINK_BIN=$BUILD_DIR/bench/talvo_bench_sink
LOGGEN_BIN=$BUILD_DIR/bench/postfix_loggen
# The agent refuses root; as root it runs as nobody.
AGENT_UID=65534
AGENT_GID=65534

SINK_PID=""
AGENT_PID=""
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
# the agent's user).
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
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d\n", s}'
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
