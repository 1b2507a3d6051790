#!/usr/bin/env bash
# Fair service under connection floods. Starts the agent with a webhook
# collector (Mailgun, signed) and the metrics server, both on loopback, and
# runs http_flood against each port in turn: a flood of idle connections, then
# a flood of clients trickling one byte a second, while signed Mailgun posts
# (webhook port) or /healthz probes (metrics port) are timed. Reports, per
# load, the probes answered within the deadline, their latency, and the
# agent's peak RSS (VmHWM) and largest thread count during the load.
#
#   bench/http_flood.sh [load...]
#
# Loads: webhook-idle webhook-trickle metrics-idle metrics-trickle (default:
# all four, in that order). Environment: IDLE_CONNECTIONS (default 5000),
# TRICKLE_CONNECTIONS (1500), PROBES (20), PROBE_INTERVAL_MS (500),
# DEADLINE_MS (1000), RAMP_SECONDS (10), RECONNECT_DELAY_MS (1000: a flood
# connection the agent closes is opened again after this long; 0 at once),
# NO_RECONNECT=1 (it stays closed), and those of bench/e2e/lib.sh (BUILD_DIR,
# SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-5000}
TRICKLE_CONNECTIONS=${TRICKLE_CONNECTIONS:-1500}
PROBES=${PROBES:-20}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-500}
DEADLINE_MS=${DEADLINE_MS:-1000}
RAMP_SECONDS=${RAMP_SECONDS:-10}
RECONNECT_DELAY_MS=${RECONNECT_DELAY_MS:-1000}
LOADS=("$@")
((${#LOADS[@]} > 0)) || LOADS=(webhook-idle webhook-trickle metrics-idle metrics-trickle)
FLOOD_BIN=$BUILD_DIR/bench/http_flood

if [[ -z ${SKIP_BUILD:-} ]]; then
  (cd "$BENCH_ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target talvo-agent talvo_bench_sink http_flood) >&2
fi
[[ -x $AGENT_BIN && -x $SINK_BIN && -x $FLOOD_BIN ]] || die "binaries missing in $BUILD_DIR"
make_work
# Room for the flood's sockets in this shell's children.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_sink
WEBHOOK_PORT=$(free_port)
METRICS_PORT=$(free_port)
SIGNING_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
write_config 1000 200ms "127.0.0.1:$METRICS_PORT"
sed -i 's/^collectors:$/collectors:\n  - type: webhook\n    listen_addr: "127.0.0.1:'"$WEBHOOK_PORT"'"\n    providers: [mailgun]\n    webhook_secrets:\n      mailgun: "'"$SIGNING_KEY"'"/' \
  "$WORK/agent.yaml"

start_agent
wait_for_text "$WORK/agent.log" "webhook listener started" 20 "$AGENT_PID" ||
  die "agent did not start: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"
wait_for_text "$WORK/agent.log" "metrics server listening" 20 "$AGENT_PID" || die "metrics server did not start"

# A signed Mailgun delivery event, and a health probe; both close the
# connection after the answer.
python3 - "$SIGNING_KEY" "$WORK/webhook.req" <<'PY'
import hashlib, hmac, json, secrets, sys, time
key, out = sys.argv[1], sys.argv[2]
ts, token = str(int(time.time())), secrets.token_hex(25)
sig = hmac.new(key.encode(), (ts + token).encode(), hashlib.sha256).hexdigest()
body = json.dumps({
    "signature": {"timestamp": ts, "token": token, "signature": sig},
    "event-data": {"event": "delivered", "timestamp": float(ts), "recipient": "rcpt@example.org",
                   "envelope": {"sender": "sender@shop.example"},
                   "message": {"headers": {"from": "sender@shop.example", "to": "rcpt@example.org"}},
                   "delivery-status": {"code": 250, "message": "OK"}}})
head = ("POST /webhook/mailgun HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
open(out, "w").write(head + body)
PY
printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >"$WORK/healthz.req"

# Samples the agent's largest thread count into $WORK/threads while it runs.
sample_threads() {
  local most=0 n
  while kill -0 "$AGENT_PID" 2>/dev/null; do
    n=$(find /proc/"$AGENT_PID"/task -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    ((n > most)) && most=$n && echo "$most" >"$WORK/threads"
    sleep 0.2
  done
}

RESULTS=()
MET=1
for load in "${LOADS[@]}"; do
  case $load in
    webhook-*) port=$WEBHOOK_PORT request=$WORK/webhook.req trickle_path=/webhook/mailgun ;;
    metrics-*) port=$METRICS_PORT request=$WORK/healthz.req trickle_path=/healthz ;;
    *) die "unknown load $load" ;;
  esac
  case $load in
    *-idle) mode=idle connections=$IDLE_CONNECTIONS ;;
    *-trickle) mode=trickle connections=$TRICKLE_CONNECTIONS ;;
    *) die "unknown load $load" ;;
  esac
  echo 0 >"$WORK/threads"
  sample_threads &
  SAMPLER=$!
  log "== $load: $connections $mode connections on port $port, $PROBES probes"
  reconnect=(--reconnect-delay-ms "$RECONNECT_DELAY_MS")
  [[ -n ${NO_RECONNECT:-} ]] && reconnect=(--no-reconnect)
  "$FLOOD_BIN" --port "$port" --mode "$mode" --connections "$connections" --trickle-path "$trickle_path" \
    --ramp-seconds "$RAMP_SECONDS" --probes "$PROBES" --probe-interval-ms "$PROBE_INTERVAL_MS" \
    --deadline-ms "$DEADLINE_MS" --probe-request "$request" "${reconnect[@]}" | tee "$WORK/$load.out" >&2
  kill "$SAMPLER" 2>/dev/null || true
  wait "$SAMPLER" 2>/dev/null || true
  summary=$(tail -1 "$WORK/$load.out")
  within=$(sed -n 's/.* within_deadline=\([0-9]*\) .*/\1/p' <<<"$summary")
  rss=$(($(proc_kb "$AGENT_PID" VmHWM) / 1024))
  RESULTS+=("$load: $summary agent_peak_rss_mb=$rss agent_threads_max=$(cat "$WORK/threads")")
  ((within * 100 >= PROBES * 95)) || MET=0
  # Let the agent close what is left of the flood before the next load.
  sleep 2
done

uptime
EVENTS=$(sink_field events)
echo "events at the sink: ${EVENTS:-0} (one per webhook probe answered 200)"
for r in "${RESULTS[@]}"; do echo "$r"; done
if ((MET)); then
  echo "targets: met (at least 95% of probes answered within ${DEADLINE_MS} ms under every load)"
else
  echo "targets: NOT met (fewer than 95% of probes within ${DEADLINE_MS} ms under some load)"
fi
