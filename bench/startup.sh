#!/usr/bin/env bash
# Start-up time: from the exec of talvo-agent (through setpriv when run as
# root) to the arrival of its log record "all tasks started" on the pipe of
# its standard output. One postfix collector on an empty log, metrics on,
# against the loopback sink. Each run gets a fresh buffer directory and ends
# with SIGTERM.
#
#   bench/startup.sh [runs]     (default 10)
#
# Environment: those of bench/e2e/lib.sh (BUILD_DIR, SKIP_BUILD, KEEP_WORK).
set -euo pipefail
# shellcheck source=bench/e2e/lib.sh
source "$(dirname "$0")/e2e/lib.sh"

RUNS=${1:-10}

build_release
make_work
# shellcheck disable=SC2119  # no sink options
start_sink
: >"$WORK/mail.log"
chmod 0644 "$WORK/mail.log"
write_config 500 5s "127.0.0.1:$(free_port)" "postfix:$WORK/mail.log"
log "load: $(uptime)"

# The timing runs in Python: it stamps the clock right before fork+exec and
# again when the record's line arrives, with no polling between.
# shellcheck disable=SC2046  # the runner prefix is words
python3 - "$RUNS" "$WORK" "$(id -u)" "$AGENT_UID" "$AGENT_GID" $(agent_runner) "$AGENT_BIN" run \
  "$WORK/agent.yaml" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, time

runs, work, uid, agent_uid, agent_gid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
cmd = sys.argv[6:]
buffer = os.path.join(work, "buffer")
times = []
for i in range(runs):
    shutil.rmtree(buffer, ignore_errors=True)
    os.mkdir(buffer, 0o700)
    if uid == 0:
        os.chown(buffer, agent_uid, agent_gid)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started = None
    for line in proc.stdout:
        if b'"all tasks started"' in line or b"msg=\"all tasks started\"" in line:
            started = time.monotonic_ns()
            break
    proc.send_signal(signal.SIGTERM)
    proc.stdout.close()
    proc.wait(timeout=30)
    if started is None:
        sys.exit(f"error: run {i + 1}: the agent exited with status {proc.returncode} before starting")
    times.append((started - t0) / 1e6)

times.sort()
print("startup to \"all tasks started\" over %d runs: min %.1f ms, median %.1f ms, max %.1f ms"
      % (runs, times[0], statistics.median(times), times[-1]))
print("all (ms): " + " ".join("%.1f" % t for t in times))
print("target: < 100 ms (median): " + ("met" if statistics.median(times) < 100 else "NOT met"))
PY
echo "load: $(uptime)"
