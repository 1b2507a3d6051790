#!/usr/bin/env bash
# Scaling over collectors: the agent on both cores (not pinned), first with one
# Postfix collector on one log, then with three Postfix collectors on three
# logs of the same size read at once, each time to a fresh loopback sink.
# Reports each run's combined rate, CPU-seconds per million lines and peak RSS,
# and how the combined rate of three scales from one.
#
#   bench/e2e_scaling.sh [lines per log]     (default 1000000)
#
# The sink and the driver share the two cores with the agent: the figures are
# those of the whole machine doing the work, not of the agent alone.
#
# Environment: BATCH_SIZE (default 10000), AGENT_CPUS (taskset list for the
# agent, default: every core) and those of bench/e2e/lib.sh (BUILD_DIR,
# SKIP_BUILD, KEEP_WORK, TIMEOUT).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

LINES=${1:-1000000}
BATCH_SIZE=${BATCH_SIZE:-10000}
CPUS=${AGENT_CPUS:-}

# Runs the agent with one Postfix collector per log of <logs...> and leaves
# the results in RUN_*.
run_collectors() {
  local name=$1 expected=$2
  shift 2
  local entries=() f
  for f in "$@"; do entries+=("postfix:$f"); done
  rm -rf "$WORK/buffer"
  mkdir -m 0700 "$WORK/buffer"
  as_agent_owner "$WORK/buffer"
  start_sink --full-batch "$BATCH_SIZE"
  write_config "$BATCH_SIZE" 1s "" "${entries[@]}"
  log "$name: $# logs of $LINES lines (load: $(uptime))"
  start_agent "$CPUS" "$name"
  measure_run "$AGENT_PID" "$AGENT_START_NS" $((LINES * $#)) "$expected" events full_ns events_at_full
  stop_agent "$name"
  stop_pid "$SINK_PID"
  SINK_PID=""
}

build_release
make_work

LOGS=()
TOTAL=0
for seed in 1 2 3; do
  f=$WORK/mail$seed.log
  n=$(make_postfix_log "$LINES" "$seed" "$f")
  if ((seed == 1)); then ONE=$n; fi
  TOTAL=$((TOTAL + n))
  LOGS+=("$f")
done
log "logs: 3 x $LINES lines, $TOTAL delivery lines in all"

run_collectors one-collector "$ONE" "${LOGS[0]}"
ROW1=$(run_row "1 postfix collector" "$LINES")
read -r R1 S1 STATUS1 <<<"$RUN_RATE $RUN_STEADY $RUN_STATUS"

run_collectors three-collectors "$TOTAL" "${LOGS[@]}"
ROW3=$(run_row "3 postfix collectors" $((LINES * 3)))
read -r R3 S3 STATUS3 <<<"$RUN_RATE $RUN_STEADY $RUN_STATUS"

echo "load: $(uptime)"
echo "agent on cores ${CPUS:-$(taskset -pc $$ | sed 's/.*: //')}, sink and driver on the same cores"
run_header
echo "$ROW1"
echo "$ROW3"
awk -v r1="$R1" -v r3="$R3" -v s1="$S1" -v s3="$S3" 'BEGIN {
  printf "three collectors vs one: combined rate x%.2f (steady x%.2f)\n", r3 / r1, (s1 > 0 ? s3 / s1 : 0)
}'
echo "runs: one $STATUS1, three $STATUS3"
