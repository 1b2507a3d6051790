#!/usr/bin/env bash
# Webhook memory per request: the agent's peak RSS (VmHWM) after the worst
# bodies the receiver takes or refuses, one request alone and 8 at once (the
# handler threads), each case on a freshly started agent whose ingestion goes
# to the loopback sink.
#
#   bench/webhook_rss.sh
#
# Bodies (all unsigned bare SES bodies to /webhook/ses, 10 MiB at most):
#   recipients   10,000 recipients (the event cap) of ~1 KB addresses: 10,000 events
#   values       400,000 tiny values (the reader's limit) in one ignored array
#   strings      400,000 strings of 22 bytes each (10 MB of text)
#   over-cap     10,001 recipients: refused 413 before any event is made
#   over-values  1.7 million tiny values: refused 400 by the reader's scan
# Environment: those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

if [[ -z ${SKIP_BUILD:-} ]]; then
  (cd "$BENCH_ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target talvo-agent talvo_bench_sink) >&2
fi
[[ -x $AGENT_BIN && -x $SINK_BIN ]] || die "binaries missing in $BUILD_DIR"
make_work

python3 - "$WORK" <<'PY'
import json, os, sys
work = sys.argv[1]
def delivery(recipients, extra=None):
    body = {"notificationType": "Delivery", "mail": {"source": "s@shop.example"},
            "delivery": {"recipients": recipients, "smtpResponse": "250 ok"}}
    if extra is not None:
        body["x"] = extra
    return json.dumps(body, separators=(",", ":"))
long = "a" * 1000
bodies = {
    "recipients": delivery([f"{long}{i}@r{i}.example" for i in range(10_000)]),
    "values": delivery(["a@b.example"], [0] * 399_900),
    "strings": delivery(["a@b.example"], ["x" * 22] * 399_900),
    "over-cap": delivery(["a@b.example"] * 10_001),
    "over-values": delivery(["a@b.example"], [[]] * 1_700_000),
}
for name, text in bodies.items():
    assert len(text) <= 10 * 1024 * 1024, (name, len(text))
    with open(os.path.join(work, name + ".json"), "w") as f:
        f.write(text)
PY

start_sink
printf '%-12s %8s %8s %12s %12s %12s\n' body bytes status "idle MB" "1 req MB" "8 at once MB"
for body in recipients values strings over-cap over-values; do
  row=("$body" "$(stat -c %s "$WORK/$body.json")")
  for parallel in 1 8; do
    WEBHOOK_PORT=$(free_port)
    rm -rf "$WORK/buffer"
    mkdir -m 0700 "$WORK/buffer"
    as_agent_owner "$WORK/buffer"
    write_config 10000 200ms ""
    sed -i 's/^collectors:$/collectors:\n  - type: webhook\n    listen_addr: "127.0.0.1:'"$WEBHOOK_PORT"'"\n    providers: [ses]\n    allow_unsigned_ses: true/' \
      "$WORK/agent.yaml"
    rm -f "$WORK/agent.log"  # the previous run's "listener started" must not count
    $(agent_runner) "$AGENT_BIN" run "$WORK/agent.yaml" >"$WORK/agent.log" 2>"$WORK/agent.err" &
    AGENT_PID=$!
    wait_for_text "$WORK/agent.log" "webhook listener started" 20 "$AGENT_PID" ||
      die "agent did not start: $(tail -5 "$WORK/agent.log" "$WORK/agent.err")"
    idle=$(proc_kb "$AGENT_PID" VmHWM)
    status=$(python3 - "$WEBHOOK_PORT" "$WORK/$body.json" "$parallel" <<'PY'
import sys, threading, urllib.error, urllib.request
port, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
codes = []
def post():
    req = urllib.request.Request(f"http://127.0.0.1:{port}/webhook/ses", data=data, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            codes.append(r.status)
    except urllib.error.HTTPError as e:
        codes.append(e.code)
threads = [threading.Thread(target=post) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print(",".join(sorted(set(map(str, codes)))))
PY
)
    peak=$(proc_kb "$AGENT_PID" VmHWM)
    stop_pid "$AGENT_PID"
    if ((parallel == 1)); then row+=("$status" "$((idle / 1024))" "$((peak / 1024))"); else row+=("$((peak / 1024))"); fi
  done
  printf '%-12s %8s %8s %12s %12s %12s\n' "${row[@]}"
done
