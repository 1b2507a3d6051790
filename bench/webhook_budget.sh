#!/usr/bin/env bash
# The webhook port's memory budget under floods of large bodies. For each
# load, a freshly started agent (webhook collector and metrics server on
# loopback, ingestion to the loopback sink) is flooded by N clients each
# posting a 10 MiB body at full speed, again and again, while a valid signed
# Mailgun post from another address and a /healthz probe (metrics port) are
# timed one after another. Reports per load the agent's idle and peak RSS
# (VmHWM), the bound the peak must stay under (budget + idle + 64 MB), the
# answers the flood got, and the probes' answer times.
#
#   bench/webhook_budget.sh [load...]
#
# A load is <clients>x<sources>:<body>, e.g. 128x1:sendgrid (the default list
# is 32x1, 128x1, 1024x1 and 1024x1024, each with both bodies):
#   clients   connections posting at once (each posts again once answered)
#   sources   client addresses they come from (127.1.x.y), in turn
#   body      sendgrid: a 10 MiB unsigned SendGrid batch (refused 401 without
#             being parsed); mailgun: a 10 MiB Mailgun body of 400,000 short
#             strings with a forged signature (parsed to be checked, 401)
# Environment: HOLD_SECONDS (20: the flood's time after its ramp),
# RAMP_SECONDS (3), PROBE_INTERVAL_MS (250), DEADLINE_MS (1000),
# BUDGET_MIB (256: max_inflight_bytes), and those of bench/e2e/lib.sh
# (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

HOLD_SECONDS=${HOLD_SECONDS:-20}
RAMP_SECONDS=${RAMP_SECONDS:-3}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-250}
DEADLINE_MS=${DEADLINE_MS:-1000}
BUDGET_MIB=${BUDGET_MIB:-256}
LOADS=("$@")
if ((${#LOADS[@]} == 0)); then
  for load in 32x1 128x1 1024x1 1024x1024; do LOADS+=("$load:sendgrid" "$load:mailgun"); done
fi
FLOOD_BIN=$BUILD_DIR/bench/http_flood
PROBES=$(((RAMP_SECONDS + HOLD_SECONDS) * 1000 / (PROBE_INTERVAL_MS + 20)))

if [[ -z ${SKIP_BUILD:-} ]]; then
  (cd "$BENCH_ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target talvo-agent talvo_bench_sink http_flood) >&2
fi
[[ -x $AGENT_BIN && -x $SINK_BIN && -x $FLOOD_BIN ]] || die "binaries missing in $BUILD_DIR"
make_work
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

SIGNING_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
python3 - "$SIGNING_KEY" "$WORK" <<'PY'
import hashlib, hmac, json, secrets, sys, time
key, work = sys.argv[1], sys.argv[2]
ts, token = str(int(time.time())), secrets.token_hex(25)
sig = hmac.new(key.encode(), (ts + token).encode(), hashlib.sha256).hexdigest()
body = json.dumps({
    "signature": {"timestamp": ts, "token": token, "signature": sig},
    "event-data": {"event": "delivered", "timestamp": float(ts), "recipient": "rcpt@example.org",
                   "envelope": {"sender": "sender@shop.example"},
                   "delivery-status": {"code": 250, "message": "OK"}}})
head = ("POST /webhook/mailgun HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
open(f"{work}/webhook.req", "w").write(head + body)
open(f"{work}/healthz.req", "w").write("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
size = 10 * 1024 * 1024
event = json.dumps({"email": "someone@example.org", "timestamp": 1700000000, "event": "delivered",
                    "sg_event_id": "x" * 22, "response": "250 OK"})
n = (size - 2) // (len(event) + 1)
text = "[" + ",".join([event] * n) + "]"
open(f"{work}/sendgrid.body", "w").write(text + " " * (size - len(text)))
strings = ",".join(['"xxxxxxxxxxxxxxxxxxxx"'] * 399_000)
text = ('{"signature":{"timestamp":"1","token":"t","signature":"00"},"event-data":{"pad":[' + strings + "]}}")
assert len(text) <= size, len(text)
open(f"{work}/mailgun.body", "w").write(text + " " * (size - len(text)))
PY

start_sink
ROWS=()
MET=1
for load in "${LOADS[@]}"; do
  clients=${load%%x*}
  rest=${load#*x}
  sources_n=${rest%%:*}
  body=${load#*:}
  sources=$(python3 -c "print(','.join(f'127.1.{i // 250}.{i % 250 + 1}' for i in range($sources_n)))")
  WEBHOOK_PORT=$(free_port)
  METRICS_PORT=$(free_port)
  rm -rf "$WORK/buffer"
  mkdir -m 0700 "$WORK/buffer"
  as_agent_owner "$WORK/buffer"
  write_config 1000 200ms "127.0.0.1:$METRICS_PORT"
  sed -i 's/^collectors:$/collectors:\n  - type: webhook\n    listen_addr: "127.0.0.1:'"$WEBHOOK_PORT"'"\n    providers: [mailgun, sendgrid]\n    signature_max_age: 0\n    max_inflight_bytes: '"$BUDGET_MIB"'MiB\n    webhook_secrets:\n      mailgun: "'"$SIGNING_KEY"'"/' \
    "$WORK/agent.yaml"
  start_agent
  wait_for_text "$WORK/agent.log" "webhook listener started" 20 "$AGENT_PID" ||
    die "agent did not start: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"
  wait_for_text "$WORK/agent.log" "metrics server listening" 20 "$AGENT_PID" || die "metrics server did not start"
  sleep 1
  idle=$(($(proc_kb "$AGENT_PID" VmRSS) / 1024))
  log "== $load: $clients clients from $sources_n address(es) posting 10 MiB $body bodies; idle RSS $idle MB"
  "$FLOOD_BIN" --port "$WEBHOOK_PORT" --mode bodies --connections "$clients" --sources "$sources" \
    --body-file "$WORK/$body.body" --body-path "/webhook/$body" --ramp-seconds "$RAMP_SECONDS" --probes 0 \
    --hold-seconds "$HOLD_SECONDS" --reconnect-delay-ms 0 >"$WORK/flood.out" 2>&1 &
  flood=$!
  sleep 0.5
  "$FLOOD_BIN" --port "$WEBHOOK_PORT" --connections 0 --ramp-seconds 0 --probes "$PROBES" \
    --probe-interval-ms "$PROBE_INTERVAL_MS" --deadline-ms "$DEADLINE_MS" --probe-request "$WORK/webhook.req" \
    --probe-source 127.0.0.2 >"$WORK/probe.out" 2>&1 &
  probe=$!
  "$FLOOD_BIN" --port "$METRICS_PORT" --connections 0 --ramp-seconds 0 --probes "$PROBES" \
    --probe-interval-ms "$PROBE_INTERVAL_MS" --deadline-ms "$DEADLINE_MS" --probe-request "$WORK/healthz.req" \
    --probe-source 127.0.0.3 >"$WORK/health.out" 2>&1 &
  health=$!
  wait "$flood" "$probe" "$health" || true
  peak=$(($(proc_kb "$AGENT_PID" VmHWM) / 1024))
  # Once the flood's connections are closed, nothing is left counted.
  sleep 2
  inflight=$(curl -s "http://127.0.0.1:$METRICS_PORT/metrics" | sed -n 's/^talvo_agent_webhook_inflight_bytes \(.*\)/\1/p')
  stop_agent
  bound=$((BUDGET_MIB * 1048576 / 1000000 + idle + 64))
  summary() { tail -1 "$1" | sed 's/ flood_open=.*//'; }
  ROWS+=("$load idle_mb=$idle peak_mb=$peak bound_mb=$bound inflight_after=${inflight:-?}
    flood: $(tail -1 "$WORK/flood.out")
    signed post: $(summary "$WORK/probe.out")
    healthz:     $(summary "$WORK/health.out")")
  late=$(sed -n 's/.* within_deadline=\([0-9]*\) .*/\1/p' <<<"$(tail -1 "$WORK/probe.out")")
  ok=$(grep -c 'status 200' "$WORK/probe.out" || true)
  if ((peak > bound || late < PROBES || ok < PROBES)); then MET=0; fi
  log "${ROWS[-1]}"
done

uptime
for row in "${ROWS[@]}"; do echo "$row"; done
if ((MET)); then
  echo "targets: met (peak RSS under budget + idle + 64 MB; every signed post answered 200 within ${DEADLINE_MS} ms)"
else
  echo "targets: NOT met under some load (see above)"
fi
