# Sourced by scripts/host-test: what the Postfix log collector reports on a
# hosting server, with Debian 12's Postfix and Dovecot's LMTP server for the
# local mailboxes: mail leaving the server makes one event per delivery line,
# mail from outside handed to Dovecot over LMTP and a hand-over to a content
# filter on loopback make none, mail submitted with sendmail by www-data
# carries "local_uid" 33, a domain that does not resolve makes an event
# without a relay (relay=none), and a delivery deferred while the relay is
# down makes an event, then another once it is delivered after a forced
# retry (postqueue -i).
# shellcheck shell=bash

logs_postfix_releases=bookworm

# The delivery lines of Postfix's log that leave the server (the collector's
# rule: the smtp program, to a relay off loopback or to none) against the
# events, keyed by queue ID and status: prints "LINES MISSING EXTRA".
logs_postfix_match_py='
import collections, json, re, sys
lines = collections.Counter()
for raw in open(sys.argv[1], errors="replace"):
    m = re.search(r" postfix/(\w+)\[\d+\]: ([0-9A-Za-z]+): to=<[^>]*>,.* relay=([^,]+), .* status=(\w+)", raw)
    if not m or m[1] != "smtp":
        continue
    address = re.search(r"\[([^\]]+)\]", m[3])
    if m[3] == "none" or (address and not address[1].startswith("127.") and address[1] != "::1"):
        lines[(m[2], m[4])] += 1
events = collections.Counter()
for raw in open(sys.argv[2]):
    meta = json.loads(raw).get("metadata") or {}
    events[(meta.get("queue_id"), meta.get("delivery_status"))] += 1
print(sum(lines.values()), sum((lines - events).values()), sum((events - lines).values()))
'

# The queue ID of the first mail.log line matching the extended regular
# expression PATTERN.
logs_pf_id() {
  in_ct sh -c "grep -E -- '$1' /var/log/mail.log | head -n 1 | sed -E 's/.*postfix\\/[a-z]+\\[[0-9]+\\]: ([0-9A-F]+): .*/\\1/'"
}
logs_pf_events_of() {  # logs_pf_events_of QUEUE-ID [CONDITION on m, the metadata]
  events_where "(e.get('metadata') or {}).get('queue_id') == '$1' and (lambda m: ${2:-True})(e.get('metadata') or {})"
}
logs_pf_events_at_least() { [ "$(logs_pf_events_of "$1")" -ge "$2" ]; }  # QUEUE-ID N

logs_postfix_flow() {
  flow=logs_postfix
  local ip sink_port filter_port late_port id
  start_flow postfix "$postfix_root_packages" || return 1
  ip=$(sink_ip)
  sink_port=$(free_port)
  filter_port=$(free_port)
  late_port=$(free_port)
  # Local mailboxes of hosttest.example go to Dovecot over LMTP on
  # 127.0.0.1:24; the rest to smtp-sink off loopback, but filter.test (a
  # content filter on loopback), later.test (a relay that is down until the
  # test starts it) and nosuch.invalid (looked up by name, in /etc/hosts
  # only, so nothing leaves the machine).
  cat >"$work/logs-dovecot.conf" <<'CONF'
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = 24
  }
}
auth_username_format = %Ln
mail_location = maildir:~/Maildir
ssl = no
CONF
  put "$work/logs-dovecot.conf" /etc/dovecot/conf.d/99-talvo-host-test.conf
  check "Postfix hands local mail to Dovecot LMTP, relays to smtp-sink" ct_sh "
    sed -i 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf &&
    useradd -m alice &&
    install -m 0640 -o root -g adm /dev/null /var/log/mail.log &&
    postconf -e maillog_file=/var/log/mail.log 'relayhost=[$ip]:$sink_port' inet_interfaces=loopback-only \
      myhostname=hosttest.example 'mydestination=hosttest.example, localhost' \
      mailbox_transport=lmtp:inet:127.0.0.1:24 smtp_dns_support_level=disabled \
      transport_maps=texthash:/etc/postfix/transport minimal_backoff_time=2s maximal_backoff_time=4s &&
    printf '%s\n' 'filter.test smtp:[127.0.0.1]:$filter_port' 'later.test smtp:[$ip]:$late_port' \
      'nosuch.invalid smtp:nosuch.invalid' > /etc/postfix/transport &&
    systemctl restart dovecot postfix &&
    systemd-run --quiet --unit=sink /usr/sbin/smtp-sink -u nobody $ip:$sink_port 100 &&
    systemd-run --quiet --unit=filter /usr/sbin/smtp-sink -u nobody 127.0.0.1:$filter_port 100" || return 1

  install_and_register all || return 1

  in_ct python3 - <<'PY'
import smtplib
with smtplib.SMTP("127.0.0.1", 25) as smtp:
    for rcpt in ["r1@remote.test", "x@filter.test", "y@nosuch.invalid", "z@later.test"]:
        smtp.sendmail("sender@example.test", [rcpt], f"Subject: logs {rcpt}\r\n\r\nbody\r\n")
    smtp.sendmail("someone@outside.test", ["alice@hosttest.example"], "Subject: in\r\n\r\nbody\r\n")
PY
  # A web application's mail() as www-data.
  check "sendmail -t as www-data" ct_sh "
    su -s /bin/sh www-data -c 'printf \"To: w@remote.test\nSubject: from php\n\nbody\n\" | /usr/sbin/sendmail -t -i'"
  wait_for 30 sh -c "nsenter -t $ct_pid -a grep -q 'to=<w@remote.test>.*status=sent' /var/log/mail.log &&
                     nsenter -t $ct_pid -a grep -q 'to=<z@later.test>.*status=deferred' /var/log/mail.log &&
                     nsenter -t $ct_pid -a grep -q 'to=<y@nosuch.invalid>.*status=\\(bounced\\|deferred\\)' /var/log/mail.log" || true

  id=$(logs_pf_id 'to=<r1@remote.test>.*status=sent')
  wait_for 60 logs_pf_events_at_least "$id" 1 || true
  check "a message out: one event" test "$(logs_pf_events_of "$id" "m.get('delivery_status') == 'sent'")" -eq 1

  id=$(logs_pf_id 'to=<w@remote.test>.*status=sent')
  wait_for 30 logs_pf_events_at_least "$id" 1 || true
  check "sendmail as www-data: an event with local_uid 33" \
    sh -c "nsenter -t $ct_pid -a grep -q '$id: uid=33 from=<www-data>' /var/log/mail.log &&
           [ $(logs_pf_events_of "$id" "m.get('local_uid') == '33'") -eq 1 ]"

  id=$(logs_pf_id 'to=<y@nosuch.invalid>, relay=none, .*status=(bounced|deferred)')
  check "a domain that does not resolve: relay=none, one event without a sending IP" \
    sh -c "[ -n '$id' ] && [ $(events_where "(e.get('metadata') or {}).get('queue_id') == '$id' and (e.get('metadata') or {}).get('delivery_status') in ('bounced', 'deferred') and not e.get('sending_ip')") -eq 1 ]"

  # The relay comes up; a forced retry of the deferred message.
  id=$(logs_pf_id 'to=<z@later.test>, relay=none, .*status=deferred')
  in_ct systemd-run --quiet --unit=late /usr/sbin/smtp-sink -u nobody "$ip:$late_port" 100
  wait_for 10 in_ct python3 -c "import socket; socket.create_connection(('$ip', $late_port), 2)" || true
  check "postqueue -i $id delivers the deferred message" \
    sh -c "nsenter -t $ct_pid -a postqueue -i '$id' &&
           for i in \$(seq 1 100); do nsenter -t $ct_pid -a grep -q '$id: to=<z@later.test>.*status=sent' /var/log/mail.log && exit 0; sleep 0.3; done; exit 1"
  wait_for 30 logs_pf_events_at_least "$id" 2 || true
  check "deferred (relay=none), then sent after the forced retry: both events, with the sender's size" \
    sh -c "[ $(logs_pf_events_of "$id" "m.get('delivery_status') == 'deferred'") -ge 1 ] &&
           [ $(events_where "(e.get('metadata') or {}).get('queue_id') == '$id' and (e.get('metadata') or {}).get('delivery_status') == 'sent' and e.get('message_size', 0) > 0") -eq 1 ]"

  # The agent reads in order: the events above came from later lines.
  id=$(logs_pf_id 'lmtp\[[0-9]+\]: [0-9A-F]+: to=<alice@hosttest.example>, relay=127.0.0.1\[127.0.0.1\]:24, .*status=sent')
  check "mail from outside handed to Dovecot over LMTP: no event" \
    sh -c "[ -n '$id' ] && nsenter -t $ct_pid -a sh -c 'grep -rqs \"^Subject: in\" /home/alice/Maildir' &&
           [ $(logs_pf_events_of "$id") -eq 0 ]"
  id=$(logs_pf_id 'to=<x@filter.test>, relay=127.0.0.1\[127.0.0.1\]:[0-9]+, .*status=sent')
  check "the content filter's hop on loopback: no event" sh -c "[ -n '$id' ] && [ $(logs_pf_events_of "$id") -eq 0 ]"

  local counts lines missing extra
  in_ct cat /var/log/mail.log >"$work/logs-mail.log"
  admin events --agent-id "$agent_id" >"$work/logs-events.jsonl"
  counts=$(python3 -c "$logs_postfix_match_py" "$work/logs-mail.log" "$work/logs-events.jsonl")
  read -r lines missing extra <<<"$counts"
  check "one event per outbound delivery line, none for local ones ($lines lines; missing $missing, extra $extra)" \
    test "$missing" -eq 0 -a "$extra" -eq 0 -a "$lines" -ge 5
  save_logs /var/log/mail.log
  shutdown_ct
}
