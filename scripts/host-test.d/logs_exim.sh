# Sourced by scripts/host-test: what the Exim log collectors report on a
# hosting server, with Debian 12's Exim 4.96 (the exim flow's root, 16-character
# message IDs) through the exim collector, then Exim 4.98 from Debian 12's
# backports (23-character IDs) through the cpanel collector. Both run
# cPanel's log selector (+arguments +pid +sender_on_delivery ...) and the same
# cases: mail leaving the server makes one event per delivery line, mail from
# outside delivered to a local mailbox and a hand-over to a content filter
# on loopback make none, a domain that does not resolve makes a failure
# event, a delivery deferred and completed after a forced retry (exim -M)
# makes both events with the message's fields, and sendmail -t run by a
# local user from a directory under its home makes events with the user
# (and, on cPanel, the account and the script's directory).
# shellcheck shell=bash

logs_exim_releases=bookworm

logs_exim_flow() {
  flow=logs_exim
  logs_exim_round exim exim4-daemon-light "" 4.96 exim 16 || true
  shutdown_ct
  logs_exim_round logs-exim498 exim4-daemon-light/bookworm-backports bookworm-backports 4.98 cpanel 23 || true
  shutdown_ct
}

# logs_boot ROOT PACKAGES SUITES CONTAINER: boots a container over the cached
# root ROOT (root_for; SUITES are extra sources) under its own name.
logs_boot() {
  local dir
  if ! dir=$(root_suites=$3 root_for "$1" "$2"); then
    record FAIL "mmdebstrap made the $1 root"
    return 1
  fi
  if ! boot "$dir" "$4"; then
    tail -n 20 "$work/nspawn-$4.log" >&2
    shutdown_ct
    record FAIL "container booted with systemd as PID 1 ($1)"
    return 1
  fi
  booted_any=1
  record ok "container booted with systemd as PID 1 ($1)" "$boot_state"
}

# Exim's configuration for the test: cPanel's log selector, local mailboxes
# for hosttest.example, a content filter on loopback (filter.test), a
# domain whose host does not resolve (nosuch.invalid; name lookups read
# /etc/hosts only, so nothing leaves the machine), a relay that is down
# until the test starts it (later.test) and everything else to the sink.
logs_exim_conf() {  # logs_exim_conf SINK-IP SINK-PORT FILTER-PORT LATE-PORT
  cat <<CONF
primary_hostname = hosttest.example
qualify_domain = hosttest.example
domainlist local_domains = hosttest.example : localhost
hostlist relay_from_hosts = <; 127.0.0.1 ; ::1
local_interfaces = 127.0.0.1
daemon_smtp_ports = 25
host_lookup =
rfc1413_hosts =
never_users = root
acl_smtp_rcpt = acl_check_rcpt
log_selector = +all_parents +arguments +connection_reject +delivery_size +dnslist_defer \\
  +incoming_interface +incoming_port +lost_incoming_connection +pid +queue_run +received_recipients \\
  +received_sender +retry_defer +sender_on_delivery +size_reject +skip_delivery +smtp_confirmation \\
  +smtp_connection +smtp_protocol_error +smtp_syntax_error +subject +tls_cipher +tls_peerdn

begin acl
acl_check_rcpt:
  accept hosts = +relay_from_hosts
  accept domains = +local_domains
  deny

begin routers
unresolvable:
  driver = manualroute
  domains = nosuch.invalid
  route_list = * nosuch.invalid byname
  host_find_failed = fail
  transport = remote_smtp
filter:
  driver = manualroute
  domains = filter.test
  route_list = * 127.0.0.1::$3
  self = send
  transport = filter_smtp
later:
  driver = manualroute
  domains = later.test
  route_list = * $1::$4
  transport = remote_smtp
local_user:
  driver = accept
  domains = +local_domains
  check_local_user
  transport = local_delivery
smarthost:
  driver = manualroute
  domains = ! +local_domains
  route_list = * $1::$2
  transport = remote_smtp

begin transports
# One message per connection: a message waiting for the same address would
# otherwise go down the sink's open connection (exim -MC), whatever its port.
remote_smtp:
  driver = smtp
  connection_max_messages = 1
filter_smtp:
  driver = smtp
  allow_localhost
local_delivery:
  driver = appendfile
  file = /var/mail/\$local_part_data
  delivery_date_add
  envelope_to_add
  return_path_add
  group = mail
  mode = 0660

begin retry
* * F,2h,15m; G,16h,1h,1.5; F,4d,6h
CONF
}

# The outbound delivery lines of an Exim main log (the collectors' rule:
# a host off loopback, or a failure or deferral of an SMTP transport or of
# routing) against the events, keyed by message ID and status: prints
# "LINES MISSING EXTRA".
logs_exim_match_py='
import collections, json, re, sys
line_re = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)?(?: [-+]\d{4})? (?:\[\d+\] )?"
                     r"([0-9A-Za-z]{6}-[0-9A-Za-z]{6,11}-[0-9A-Za-z]{2,4}) (=>|->|\*\*|==) (.*)$")
status = {"=>": "sent", "->": "sent", "**": "bounced", "==": "deferred"}
lines = collections.Counter()
for raw in open(sys.argv[1], errors="replace"):
    m = line_re.match(raw.rstrip("\n"))
    if not m:
        continue
    mid, op, rest = m.groups()
    host = re.search(r" H=\S+(?: \([^)]*\))? \[([^\]]+)\]", rest)
    transport = re.search(r" T=(\S+)", rest)
    if host:
        out = not (host[1].startswith("127.") or host[1] == "::1")
    elif op in ("=>", "->"):
        out = False
    elif not transport:
        out = True
    else:
        out = "smtp" in transport[1].lower() and "lmtp" not in transport[1].lower()
    if out:
        lines[(mid, status[op])] += 1
events = collections.Counter()
for raw in open(sys.argv[2]):
    meta = json.loads(raw).get("metadata") or {}
    events[(meta.get("message_id"), meta.get("delivery_status"))] += 1
print(sum(lines.values()), sum((lines - events).values()), sum((events - lines).values()))
'

# The message ID of the first main-log line matching the extended regular
# expression PATTERN.
logs_exim_id() {
  in_ct sh -c "grep -E -- '$1' /var/log/exim4/mainlog | head -n 1 | sed -E 's/^[0-9-]+ [0-9:]+ (\\[[0-9]+\\] )?([^ ]+) .*/\\2/'"
}

# Events of message ID with a metadata condition (Python, on m).
logs_events_of() {  # logs_events_of ID [CONDITION]
  events_where "(e.get('metadata') or {}).get('message_id') == '$1' and (lambda m: ${2:-True})(e.get('metadata') or {})"
}

logs_events_at_least() { [ "$(logs_events_of "$1")" -ge "$2" ]; }  # ID N

# logs_exim_round ROOT PACKAGES SUITES VERSION COLLECTOR ID-LENGTH
logs_exim_round() {
  local root=$1 packages=$2 suites=$3 want_version=$4 collector=$5 id_length=$6
  local ip sink_port filter_port late_port id
  logs_boot "$root" "$packages" "$suites" "talvo-host-logs-$root" || return 1
  check "Exim $want_version is installed" sh -c "nsenter -t $ct_pid -a exim4 -bV | head -n 1 | grep -q 'version $want_version'"
  ip=$(sink_ip)
  sink_port=$(free_port)
  filter_port=$(free_port)
  late_port=$(free_port)
  logs_exim_conf "$ip" "$sink_port" "$filter_port" "$late_port" >"$work/logs-exim.conf"
  put "$work/logs-exim.conf" /etc/exim4/exim4.conf
  put "$work/sink.py" /root/sink.py
  check "Exim runs cPanel's log selector, relays to a sink, a filter on loopback" ct_sh "
    sed -i 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf &&
    useradd -m alice && mkdir -p /home/alice/public_html/wp && chown -R alice: /home/alice/public_html &&
    { [ -e /var/log/exim4/mainlog ] || install -m 0640 -o Debian-exim -g adm /dev/null /var/log/exim4/mainlog; } &&
    exim4 -bV >/dev/null && systemctl restart exim4 &&
    systemd-run --quiet --unit=sink python3 /root/sink.py $ip $sink_port &&
    systemd-run --quiet --unit=filter python3 /root/sink.py 127.0.0.1 $filter_port" || return 1

  install_and_register all || return 1
  if [ "$collector" = cpanel ]; then
    check "the exim collector turned into the cpanel collector" ct_sh "
      sed -i 's/^  - type: exim\$/  - type: cpanel/' /etc/talvo/agent.yaml &&
      grep -q '^  - type: cpanel\$' /etc/talvo/agent.yaml && systemctl restart talvo-agent" || return 1
    wait_for 20 in_ct talvo-agent status >/dev/null || true
  fi

  # Over SMTP on loopback, as a mail client or web application submits it:
  # two messages out, one from outside to a local mailbox, one to the
  # content filter, one to a domain that does not resolve, one to a relay
  # that is down.
  in_ct python3 - <<'PY'
import smtplib
with smtplib.SMTP("127.0.0.1", 25) as smtp:
    for rcpt in ["r1@remote.test", "r2@remote.test", "x@filter.test", "y@nosuch.invalid", "z@later.test"]:
        smtp.sendmail("sender@example.test", [rcpt], f"Subject: logs {rcpt}\r\n\r\nbody\r\n")
    smtp.sendmail("someone@outside.test", ["alice@hosttest.example"], "Subject: in\r\n\r\nbody\r\n")
PY
  # A script of the hosting account alice, as PHP's mail() runs it.
  check "sendmail -t as alice from /home/alice/public_html/wp" ct_sh "
    su -s /bin/sh alice -c 'cd /home/alice/public_html/wp &&
      printf \"To: s@remote.test\nSubject: from a script\n\nbody\n\" | /usr/sbin/sendmail -t -i'"
  wait_for 30 sh -c "nsenter -t $ct_pid -a grep -q '=> s@remote.test' /var/log/exim4/mainlog &&
                     nsenter -t $ct_pid -a grep -q '== z@later.test' /var/log/exim4/mainlog &&
                     nsenter -t $ct_pid -a grep -q '\\*\\* y@nosuch.invalid' /var/log/exim4/mainlog" || true

  id=$(logs_exim_id ' => r1@remote.test ')
  check "message IDs of $id_length characters ($id)" test "${#id}" -eq "$id_length"
  wait_for 60 logs_events_at_least "$id" 1 || true
  check "a message out: one event ($collector collector, 'protocol' esmtp)" \
    test "$(logs_events_of "$id" "m.get('collector') == '$collector' and m.get('delivery_status') == 'sent' and m.get('protocol') == 'esmtp'")" -eq 1

  id=$(logs_exim_id '\*\* y@nosuch.invalid')
  check "a domain that does not resolve: one bounced event" \
    sh -c "[ -n '$id' ] && [ $(logs_events_of "$id" "m.get('delivery_status') == 'bounced'") -eq 1 ]"

  # The relay comes up; a forced delivery of the deferred message.
  id=$(logs_exim_id '== z@later.test')
  in_ct systemd-run --quiet --unit=late python3 /root/sink.py "$ip" "$late_port"
  wait_for 10 in_ct python3 -c "import socket; socket.create_connection(('$ip', $late_port), 2)" || true
  check "exim -M $id delivers the deferred message" ct_sh "exim4 -M $id && grep -q '$id => z@later.test' /var/log/exim4/mainlog"
  wait_for 30 logs_events_at_least "$id" 2 || true
  check "deferred, then delivered after the forced retry: both events, with the arrival's fields" \
    test "$(events_where "(e.get('metadata') or {}).get('message_id') == '$id' and e.get('message_size', 0) > 0 and e.get('sending_ip') == '127.0.0.1'")" -eq 2

  id=$(logs_exim_id '<= alice@hosttest.example U=alice P=local')
  local want="m.get('local_user') == 'alice' and m.get('protocol') == 'local'"
  [ "$collector" = cpanel ] && want+=" and m.get('cpanel_account') == 'alice' and m.get('script_dir') == '/home/alice/public_html/wp'"
  wait_for 30 logs_events_at_least "$id" 1 || true
  check "the script's message: an event with local_user$([ "$collector" = cpanel ] && echo ', cpanel_account and script_dir')" \
    sh -c "[ -n '$id' ] && [ $(logs_events_of "$id" "$want") -eq 1 ]"

  # The agent reads in order: the events above came from later lines.
  id=$(logs_exim_id ' => alice <alice@hosttest.example>')
  check "mail from outside delivered to a local mailbox: no event" \
    sh -c "[ -n '$id' ] && nsenter -t $ct_pid -a grep -q '^Subject: in' /var/mail/alice && [ $(logs_events_of "$id") -eq 0 ]"
  id=$(logs_exim_id ' => x@filter.test .*H=127.0.0.1 \[127.0.0.1\]')
  check "the content filter's hop on loopback: no event" sh -c "[ -n '$id' ] && [ $(logs_events_of "$id") -eq 0 ]"
  # Every outbound delivery line has exactly one event, and nothing else has one.
  local counts lines missing extra
  in_ct cat /var/log/exim4/mainlog >"$work/logs-mainlog"
  admin events --agent-id "$agent_id" >"$work/logs-events.jsonl"
  counts=$(python3 -c "$logs_exim_match_py" "$work/logs-mainlog" "$work/logs-events.jsonl")
  read -r lines missing extra <<<"$counts"
  check "one event per outbound delivery line, none for local ones ($lines lines; missing $missing, extra $extra)" \
    test "$missing" -eq 0 -a "$extra" -eq 0 -a "$lines" -ge 6
  save_logs /var/log/exim4/mainlog
}
