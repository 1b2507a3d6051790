#!/usr/bin/env bash
# Webhook receiver throughput: wrk posts a one-event SES notification over
# keep-alive connections to a running agent whose ingestion goes to the
# loopback sink. Reports wrk's requests/s and latency percentiles, the events
# counted at the sink against the requests answered 200, and the agent's peak
# RSS (VmHWM).
#
#   bench/webhook_wrk.sh [connections] [seconds]     (default 64 10)
#
# Environment: THREADS (wrk threads, default 2), BATCH_SIZE (default 10000),
# and those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

CONNECTIONS=${1:-64}
DURATION=${2:-10}
THREADS=${THREADS:-2}
BATCH_SIZE=${BATCH_SIZE:-10000}
command -v wrk >/dev/null || die "wrk is not installed (scripts/bootstrap installs it)"

if [[ -z ${SKIP_BUILD:-} ]]; then
  (cd "$BENCH_ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target talvo-agent talvo_bench_sink) >&2
fi
[[ -x $AGENT_BIN && -x $SINK_BIN ]] || die "binaries missing in $BUILD_DIR"
make_work
# Room for the connections in this shell and in wrk.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_sink --full-batch "$BATCH_SIZE"
WEBHOOK_PORT=$(free_port)
write_config "$BATCH_SIZE" 200ms ""
# The webhook collector instead of a log collector.
sed -i 's/^collectors:$/collectors:\n  - type: webhook\n    listen_addr: "127.0.0.1:'"$WEBHOOK_PORT"'"\n    providers: [ses]\n    allow_unsigned_ses: true/' \
  "$WORK/agent.yaml"

$(agent_runner) "$AGENT_BIN" run "$WORK/agent.yaml" >"$WORK/agent.log" 2>"$WORK/agent.err" &
AGENT_PID=$!
wait_for_text "$WORK/agent.log" "webhook listener started" 20 "$AGENT_PID" ||
  die "agent did not start: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/webhook/ses"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"notificationType":"Delivery","mail":{"timestamp":"2024-03-01T10:20:30.123Z",' ..
  '"source":"sender@shop.example","destination":["rcpt@example.org"]},' ..
  '"delivery":{"timestamp":"2024-03-01T10:20:31Z","recipients":["rcpt@example.org"],' ..
  '"smtpResponse":"250 2.0.0 OK"}}'
ok = 0
response = function(status, headers, body)
  if status == 200 then ok = ok + 1 end
end
LUA

PEAK_KB=0
sample_rss() {
  while kill -0 "$AGENT_PID" 2>/dev/null; do
    local hwm
    hwm=$(proc_kb "$AGENT_PID" VmHWM)
    [[ -n $hwm ]] && echo "$hwm" >"$WORK/hwm"
    sleep 0.5
  done
}
sample_rss &
SAMPLER=$!

wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency -s "$WORK/post.lua" \
  "http://127.0.0.1:$WEBHOOK_PORT" | tee "$WORK/wrk.out"

# Every request answered 200 carried one event: wait for the sink to count them.
ANSWERED=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
NON_2XX=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk.out")
OK=$((ANSWERED - ${NON_2XX:-0}))
EVENTS=0
for _ in $(seq 200); do
  EVENTS=$(sink_field events)
  [[ -n $EVENTS ]] || EVENTS=0
  ((EVENTS >= OK)) && break
  sleep 0.1
done
PEAK_KB=$(proc_kb "$AGENT_PID" VmHWM)
kill "$SAMPLER" 2>/dev/null || true
echo "answered 200: $OK; events at the sink: $EVENTS; agent peak RSS: $((PEAK_KB / 1024)) MB;" \
  "threads: $(find /proc/"$AGENT_PID"/task -mindepth 1 -maxdepth 1 | wc -l)"
