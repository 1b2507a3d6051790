# Sourced by scripts/host-test: the table of checks, the cached roots, booted
# containers, the reference services and the helpers that every flow shares.
# Reads root, work, deb, version, cache and mirror from the driver.
# shellcheck shell=bash

# ---------------------------------------------------------------- the table

results=()
failures=0
flow=setup
record() {  # record ok|FAIL "what" ["detail"]
  local line
  line=$(printf '%-4s  %-6s %-12s %s' "$1" "${release_tag:-deb12}" "$flow" "$2")
  [ -n "${3:-}" ] && line+=" ($3)"
  results+=("$line")
  echo "$line"
  [ "$1" = ok ] || failures=$((failures + 1))
}
# check "what" command...: ok when the command succeeds.
check() {
  local what=$1 out; shift
  if out=$("$@" 2>&1); then record ok "$what"; return 0; fi
  record FAIL "$what" "$(printf '%s' "$out" | tail -n 3 | tr '\n' ' ' | cut -c1-300)"
  return 1
}
# wait_for seconds command...: polls the command until it succeeds.
wait_for() {
  local deadline=$(($(date +%s%N) / 1000000 + $1 * 1000)); shift
  until "$@" >/dev/null 2>&1; do
    [ $(($(date +%s%N) / 1000000)) -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---------------------------------------------------------------- roots

# The package's runtime dependencies go into the root too, so installing the
# .deb needs no download.
deb_depends() {
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' |
    sort -u | paste -sd, -
}
base_packages() {
  echo "systemd,systemd-sysv,dbus,sudo,python3,procps,ca-certificates,passwd"
  [ ! -f "$deb" ] || echo ",$(deb_depends)"
}

# The one Postfix root of the Postfix flows (the README's walk-through, the
# actions and the log cases): Dovecot gives the actions flow its SASL logins
# and the log flow its LMTP mailboxes; one root instead of three keeps the
# roots CI must make from scratch few.
postfix_root_packages=postfix,dovecot-core,dovecot-lmtpd

# root_for NAME PACKAGES [RELEASE]: the directory of a cached root of RELEASE
# (default: the release under test, bookworm first) with the base packages
# and PACKAGES (comma-separated), made when missing. NAME names the cache
# entry (prefixed by the release, but for bookworm); an older root of the
# same name (another package list) is removed when a new one is made.
# With root_suites set (e.g. "bookworm-backports"), those suites of the
# mirror are sources too, and PACKAGES may pick from them (pkg/suite).
root_for() {
  local name=$1 include release=${3:-${host_release:-bookworm}} key dir sources=("$mirror") suite
  include="$(base_packages | tr -d '\n'),$2"
  include=$(tr ',' '\n' <<<"$include" | grep -v '^$' | sort -u | paste -sd, -)
  if [ -n "${root_suites:-}" ]; then
    sources=("deb $mirror $release main")
    for suite in $root_suites; do sources+=("deb $mirror $suite main"); done
  fi
  key=$(printf '%s %s %s\n' "$release" "$mirror" "$include" | sha256sum | cut -c1-16)
  [ "$release" = bookworm ] || name="$release-$name"
  dir="$cache/$name-$key"
  if [ ! -e "$dir/etc/os-release" ]; then
    mkdir -p "$cache"
    rm -rf "$dir.tmp"
    echo "host-test: making the $name root (mmdebstrap $release; cached in $dir)" >&2
    if ! mmdebstrap --variant=minbase --include="$include" "$release" "$dir.tmp" "${sources[@]}" \
        >"$work/mmdebstrap-$name.log" 2>&1; then
      tail -n 5 "$work/mmdebstrap-$name.log" >&2
      return 1
    fi
    mv "$dir.tmp" "$dir"
    find "$cache" -mindepth 1 -maxdepth 1 -name "$name-*" ! -path "$dir" ! -path "$dir.tmp" -exec rm -rf {} +
  fi
  echo "$dir"
}

# ---------------------------------------------------------------- containers

nspawn_pid=""
ct_pid=""
in_ct() {  # a command inside the container, as root, with a clean environment
  nsenter -t "$ct_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}
ct_sh() { in_ct sh -c "cd /root && $1"; }

boot_state=""
boot() {  # boot DIR NAME: systemd as PID 1 of a container over DIR (sets ct_pid, boot_state)
  local dir=$1 name=$2
  systemd-nspawn -D "$dir" --volatile=overlay -b --register=no --keep-unit --console=pipe \
    --machine="$name" >"$work/nspawn-$name.log" 2>&1 </dev/null &
  nspawn_pid=$!
  ct_pid=""
  local deadline=$(($(now_ms) + 30000))
  # nspawn's first child only sets up the container and goes; PID 1 is the
  # child that has become systemd.
  while [ -z "$ct_pid" ]; do
    ct_pid=$(ps -o pid=,comm= --ppid "$nspawn_pid" | awk '$2 == "systemd" {print $1; exit}')
    kill -0 "$nspawn_pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    [ -n "$ct_pid" ] || sleep 0.1
  done
  local state
  deadline=$(($(now_ms) + 90000))
  until state=$(in_ct systemctl is-system-running 2>/dev/null); [ "$state" = running ] || [ "$state" = degraded ]; do
    kill -0 "$nspawn_pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
  boot_state=$state
  # The container's host name is not in its /etc/hosts: add it as the Debian
  # installer does, or sudo mails root about it on every call.
  in_ct sh -c 'grep -qw "$(hostname)" /etc/hosts || echo "127.0.1.1 $(hostname)" >> /etc/hosts'
}

# start_flow NAME PACKAGES [RELEASE]: boots a container over the cached root
# NAME (see root_for) for the current flow and records it. Where the very
# first root can't be made or booted, this machine can't run the test at all:
# the whole test is skipped, saying why. Later failures are failures.
booted_any=0
start_flow() {
  # The container is named after the flow (flows may share a root).
  local name=$1 dir ct_name=talvo-host-${flow//_/-}
  # A flow written for one release runs only in that release's round.
  if [ -n "${3:-}" ] && [ "$3" != "${host_release:-bookworm}" ]; then
    echo "host-test: $flow skipped in the ${host_release:-bookworm} round: it runs on $3" >&2
    return 1
  fi
  [ "${host_release:-bookworm}" = bookworm ] || ct_name+="-${host_release}"
  if ! dir=$(root_for "$@"); then
    [ "$booted_any" = 1 ] || skip "mmdebstrap could not make a ${3:-bookworm} root (see above); no network to the mirror $mirror?"
    if [ "${release_booted:-1}" = 0 ]; then
      release_skip="mmdebstrap could not make a ${host_release} root (see above)"
      echo "host-test: the ${host_release} flows are skipped: $release_skip" >&2
      return 1
    fi
    record FAIL "mmdebstrap made the $name root"; return 1
  fi
  release_booted=1
  if ! boot "$dir" "$ct_name"; then
    tail -n 20 "$work/nspawn-$ct_name.log" >&2
    shutdown_ct
    [ "$booted_any" = 1 ] || skip "systemd-nspawn could not boot a container on this machine (its log is above)"
    record FAIL "container booted with systemd as PID 1"; return 1
  fi
  booted_any=1
  record ok "container booted with systemd as PID 1" "$boot_state"
}

# save_logs FILE...: the flow's files of interest and the agent's journal,
# kept under $logs/<flow> for a look after a failure.
logs=${TALVO_HOST_TEST_LOGS:-$root/build/host-test}
save_logs() {
  mkdir -p "$logs/$flow"
  local f
  for f in "$@"; do in_ct cat "$f" >"$logs/$flow/$(basename "$f")" 2>/dev/null || true; done
  in_ct journalctl --no-pager -o short-precise >"$logs/$flow/journal.txt" 2>/dev/null || true
  admin events --meta >"$logs/$flow/events.jsonl" 2>/dev/null || true
}

shutdown_ct() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  local deadline=$(($(now_ms) + 20000))
  while kill -0 "$nspawn_pid" 2>/dev/null; do
    if [ "$(now_ms)" -ge "$deadline" ]; then kill -KILL "$nspawn_pid" 2>/dev/null || true; fi
    sleep 0.1
  done
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  ct_pid=""
}

ds_pid=""
cleanup() {
  shutdown_ct
  [ -n "$ds_pid" ] && kill "$ds_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------- devserver

python3 tools/devserver/devserver.py --state-dir "$work/ds" --port 0 --quiet >"$work/devserver.log" 2>&1 &
ds_pid=$!
wait_for 20 test -s "$work/ds/ports.json" || { cat "$work/devserver.log" >&2; echo "host-test: devserver did not start" >&2; exit 1; }
# The devserver's admin command line, as a program (sh -c runs it too).
cat >"$work/admin" <<ADMIN
#!/bin/sh
exec python3 "$root/tools/devserver/devserver.py" admin --state-dir "$work/ds" "\$@"
ADMIN
chmod 0755 "$work/admin"
admin() { "$work/admin" "$@"; }
ds_json() { python3 -c "import json,sys; print(json.load(open('$work/ds/$1'))$2)"; }
cp_url=$(ds_json ports.json "['control_plane_url']")
ingest_url=$(ds_json ports.json "['ingestion_url']")
login_email=$(ds_json login.json "['email']")
login_password=$(ds_json login.json "['password']")
login_tenant=$(ds_json login.json "['tenants'][0]")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Events the ingestion service holds, and the agent's ID after registration.
agent_id=""
events_count() {
  admin events --agent-id "$agent_id" | grep -c . || true
}
events_where() {  # events_where PYTHON-EXPRESSION-ON-e
  admin events --agent-id "$agent_id" | python3 -c "
import json, sys
print(sum(1 for line in sys.stdin if line.strip() and (lambda e: $1)(json.loads(line))))"
}

# ---------------------------------------------------------------- helpers run inside

# Answers `talvo-agent register` through a pseudo-terminal, prompt by prompt.
cat >"$work/register.py" <<'PY'
import json, os, pty, select, sys, time
answers = json.load(sys.stdin)
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
seen = b""        # output not yet matched
transcript = b""  # all output, printed at the end
deadline = time.time() + 60
# A prompt may be "A|B" with answers "a|b": whichever of the prompts comes.
def found(prompts):
    hits = [(seen.find(p.encode()), i) for i, p in enumerate(prompts) if p.encode() in seen]
    return min(hits) if hits else None
for prompt, answer in answers:
    prompts, replies = prompt.split("|"), answer.split("|")
    while found(prompts) is None:
        if time.time() > deadline:
            sys.stdout.write(transcript.decode(errors="replace"))
            sys.exit("register: no prompt " + repr(prompt))
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                sys.stdout.write(transcript.decode(errors="replace"))
                _, status = os.waitpid(pid, 0)
                sys.exit("register: ended before " + repr(prompt) + ", exit status " +
                         str(os.waitstatus_to_exitcode(status)))
            seen += chunk
            transcript += chunk
    at, which = found(prompts)
    seen = seen[at + len(prompts[which]):]
    time.sleep(0.05)
    os.write(fd, replies[which].encode() + b"\r")
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    transcript += chunk
sys.stdout.write(transcript.decode(errors="replace"))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
PY

# A minimal SMTP server for Exim's far end: accepts every message.
cat >"$work/sink.py" <<'PY'
import socketserver, sys
class Session(socketserver.StreamRequestHandler):
    def handle(self):
        say = lambda text: self.wfile.write(text.encode() + b"\r\n")
        say("220 sink ESMTP")
        data = False
        for raw in self.rfile:
            line = raw.decode(errors="replace").rstrip("\r\n")
            if data:
                if line == ".":
                    data = False
                    say("250 2.0.0 queued")
                continue
            verb = line.split(" ")[0].upper()
            if verb in ("EHLO", "HELO"):
                say("250 sink")
            elif verb == "DATA":
                data = True
                say("354 go on")
            elif verb == "QUIT":
                say("221 bye")
                return
            else:
                say("250 2.0.0 ok")
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
Server((sys.argv[1], int(sys.argv[2])), Session).serve_forever()
PY

put() { in_ct sh -c "cat > '$2'" <"$1"; }  # put HOST-FILE CONTAINER-PATH

# send_mail N RCPT-DOMAIN [TAG]: N messages through the local MTA's sendmail.
send_mail() {
  ct_sh "for i in \$(seq 1 $1); do printf 'Subject: host-test %s\n\nbody\n' \$i |
    /usr/sbin/sendmail -f sender@example.test user\$i@$2 || exit 1; done"
}

agent_main_pid() { in_ct systemctl show -p MainPID --value talvo-agent; }
agent_status_line() {  # agent_status_line FIELD: a line of the agent's /proc/<pid>/status
  in_ct sh -c "sed -n 's/^$1:[[:space:]]*//p' /proc/\$(systemctl show -p MainPID --value talvo-agent)/status"
}

# The README's install steps, shared by the flows. Inside /root, the .deb is
# at dist/ as in a checkout. A second argument replaces the apt command (the
# portable tarball's install.sh).
install_and_register() {
  local collectors_answer=$1 install_command=${2:-}
  [ -n "$install_command" ] || { ct_sh "mkdir -p dist" && put "$deb" "/root/dist/$(basename "$deb")"; }
  # The reference services' private CA, trusted system-wide, as an operator
  # does for a private CA.
  put "$work/ds/ca.pem" /root/ca.pem
  check "sudo cp ca.pem /usr/local/share/ca-certificates/talvo-ca.crt && sudo update-ca-certificates" \
    ct_sh "sudo cp ca.pem /usr/local/share/ca-certificates/talvo-ca.crt && sudo update-ca-certificates" || return 1

  if [ -n "$install_command" ]; then
    check "$install_command" ct_sh "$install_command </dev/null" || return 1
  else
    check "sudo apt install ./dist/talvo-agent_*.deb" \
      ct_sh "sudo apt install ./dist/talvo-agent_*.deb </dev/null" || return 1
  fi
  check "talvo-agent version is $version" sh -c "[ \"\$(nsenter -t $ct_pid -a talvo-agent version)\" = 'talvo-agent $version' ]"

  python3 - "$cp_url" "$login_email" "$login_password" "$login_tenant" "$ingest_url" "$collectors_answer" \
    >"$work/answers.json" <<'PY'
import json, sys
cp, email, password, tenant, ingest, collectors = sys.argv[1:]
print(json.dumps([["Control plane URL", cp], ["Admin email", email], ["Password", password],
                  ["Tenant ID", tenant], ["Server ID", "host-test-server"], ["Agent name", "host-test"],
                  ["Ingestion URL", ingest], ["Use detected configuration|Which collectors", "y|" + collectors],
                  ["Config output path", ""]]))
PY
  put "$work/register.py" /root/register.py
  check "sudo talvo-agent register (through a pseudo-terminal)" \
    sh -c "nsenter -t $ct_pid -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
           python3 /root/register.py sudo talvo-agent register < '$work/answers.json' > '$work/register-$flow.out' 2>&1 &&
           grep -q 'Agent registered successfully' '$work/register-$flow.out' &&
           grep -q 'Config validated successfully' '$work/register-$flow.out'" || { cat "$work/register-$flow.out" >&2; return 1; }
  agent_id=$(in_ct sed -n 's/^agent_id: "\(.*\)"$/\1/p' /etc/talvo/agent.yaml)
  check "register wrote /etc/talvo/agent.yaml 0600 root:root" \
    sh -c "[ \"\$(nsenter -t $ct_pid -a stat -c '%a %U:%G' /etc/talvo/agent.yaml)\" = '600 root:root' ]"

  # The operator's edit: metrics on a free loopback port, short intervals for
  # the test.
  metrics_port=$(free_port)
  in_ct python3 - "$metrics_port" <<'PY'
import re, sys
path = "/etc/talvo/agent.yaml"
text = open(path).read()
text = text.replace('addr: ":9092"', f'addr: "127.0.0.1:{sys.argv[1]}"')
text = re.sub(r"batch_interval: \S+", "batch_interval: 1s", text)
text = re.sub(r"poll_interval: \S+", "poll_interval: 1s", text)
text = re.sub(r"heartbeat_interval: \S+", "heartbeat_interval: 10s", text)
open(path, "w").write(text)
PY
  check "sudo chown root:talvo /etc/talvo/agent.yaml && sudo chmod 0640 /etc/talvo/agent.yaml" \
    ct_sh "sudo chown root:talvo /etc/talvo/agent.yaml && sudo chmod 0640 /etc/talvo/agent.yaml"
  check "sudo -u talvo talvo-agent validate-config: valid, no permission warning" \
    sh -c "out=\$(nsenter -t $ct_pid -a sudo -u talvo talvo-agent validate-config /etc/talvo/agent.yaml 2>&1) &&
           ! printf '%s' \"\$out\" | grep -q permissive"
  check "sudo systemctl enable --now talvo-agent (active after READY)" \
    ct_sh "sudo systemctl enable --now talvo-agent && systemctl is-active talvo-agent" || {
      in_ct journalctl -u talvo-agent --no-pager | tail -n 20 >&2; return 1; }
  check "the agent runs as talvo with the adm group" \
    sh -c "[ \"\$(nsenter -t $ct_pid -a ps -o user= -p \$(nsenter -t $ct_pid -a systemctl show -p MainPID --value talvo-agent))\" = talvo ] &&
           nsenter -t $ct_pid -a sh -c 'grep -q \"^Groups:.*\\b\$(getent group adm | cut -d: -f3)\\b\" /proc/\$(systemctl show -p MainPID --value talvo-agent)/status'"
  check "no permission warning in the journal" sh -c "! nsenter -t $ct_pid -a journalctl -u talvo-agent --no-pager | grep -q permissive"
  check "talvo-agent status" wait_for 20 in_ct talvo-agent status
  check "talvo-agent test-connection" in_ct talvo-agent test-connection
}

# Postfix's delivery lines to a relay's address, which the collector reports
# (local mailbox deliveries and attempts without a relay, relay=none, are no
# events).
pf_lines() { in_ct sh -c "grep ' status=' /var/log/mail.log | grep -c ' relay=[^,]*\\[' || true"; }

# The delivery lines of Postfix's log (to a relay's address) that have no event (each line is keyed
# by queue ID, status and second, as its event is), then the events beyond
# one per line (re-sent after an unclean stop), as "MISSING EXTRA".
cat >"$work/match.py" <<'PY'
import collections, json, re, sys
lines = collections.Counter()
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"^\w+ +\d+ (\d\d:\d\d:\d\d) .*?: ([0-9A-F]+): to=.* status=(\w+)", line)
    if m and re.search(r" relay=[^,]*\[", line):
        lines[(m[2], m[3], m[1])] += 1
events = collections.Counter()
for line in open(sys.argv[2]):
    e = json.loads(line)
    meta = e.get("metadata") or {}
    events[(meta.get("queue_id"), meta.get("delivery_status"), e.get("timestamp", "")[11:19])] += 1
missing = sum((lines - events).values())
extra = sum((events - lines).values())
print(missing, extra)
PY
pf_match() {
  in_ct cat /var/log/mail.log >"$work/mail.log"
  admin events --agent-id "$agent_id" >"$work/events.jsonl"
  python3 "$work/match.py" "$work/mail.log" "$work/events.jsonl"
}
# check_no_event_lost WHAT: every delivery line so far has its event.
check_no_event_lost() {
  local n_lines counts
  n_lines=$(pf_lines)
  wait_events "$n_lines" 60 || true
  counts=$(pf_match)
  check "no event lost $1" test "${counts% *}" = 0
  record ok "events: $(events_count) for $(pf_lines) delivery lines, ${counts#* } re-sent"
}

# wait_events N: the ingestion service holds N events of the agent.
wait_events() { wait_for "${2:-60}" sh -c "[ \"\$('$work/admin' events --agent-id '$agent_id' | grep -c .)\" -ge $1 ]"; }


# An IPv4 address of this host off loopback (the far-end sinks listen on it:
# the log collectors report only mail that leaves the server, and a relay on
# loopback is a content filter to them); 127.0.0.2 when there is none.
sink_ip() {
  local a
  a=$(ip -4 -o addr show scope global 2>/dev/null | awk '{sub(/\/.*/, "", $4); print $4; exit}')
  echo "${a:-127.0.0.2}"
}
