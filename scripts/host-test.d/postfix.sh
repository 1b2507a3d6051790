# Sourced by scripts/host-test: the Postfix flow (install, register, one event
# per delivery line, actions, reload, watchdog, upgrade, stop, purge).
# shellcheck shell=bash

# ---------------------------------------------------------------- Postfix

postfix_flow() {
  flow=postfix
  start_flow postfix "$postfix_root_packages" || return 1

  local reject_port ip
  # Off loopback: a relay on loopback is a content filter, not outbound mail.
  ip=$(sink_ip)
  sink_port=$(free_port)
  reject_port=$(free_port)
  sink_command="systemd-run --quiet --unit=sink /usr/sbin/smtp-sink -u nobody $ip:$sink_port 100"
  # Mail enters through sendmail only: without an SMTP listener, Postfix
  # starts whatever else holds port 25 of the network the containers share.
  check "Postfix logs to /var/log/mail.log, relays to smtp-sink" ct_sh "
    install -m 0640 -o root -g adm /dev/null /var/log/mail.log &&
    postconf -e maillog_file=/var/log/mail.log 'relayhost=[$ip]:$sink_port' inet_interfaces=loopback-only \
      transport_maps=texthash:/etc/postfix/transport master_service_disable=inet &&
    echo 'reject.test smtp:[$ip]:$reject_port' > /etc/postfix/transport &&
    systemctl restart postfix &&
    $sink_command &&
    systemd-run --quiet --unit=reject-sink /usr/sbin/smtp-sink -u nobody -f rcpt $ip:$reject_port 100" || return 1

  install_and_register all || return 1

  # Every delivery line of the log becomes exactly one event.
  log_lines() { pf_lines; }
  send_mail 20 example.test
  send_mail 1 reject.test
  wait_for 30 sh -c "[ \"\$(nsenter -t $ct_pid -a grep -c ' status=' /var/log/mail.log)\" -ge 22 ]" || true
  wait_events "$(log_lines)" 60 || true
  check "20 mails through Postfix to smtp-sink: 20 sent lines" \
    sh -c "[ \"\$(nsenter -t $ct_pid -a grep -c 'relay=$ip\\[$ip\\]:$sink_port.* status=sent' /var/log/mail.log)\" -ge 20 ]"
  local n_lines n_events
  n_lines=$(log_lines)
  n_events=$(events_count)
  save_logs /var/log/mail.log
  check "exactly one hashed event per delivery line" test "$n_events" -eq "$n_lines" -a "$n_lines" -ge 21
  record ok "events: $n_events for $n_lines delivery lines"
  check "the bounce (smtp-sink answering 5xx) arrives as a bounce" \
    test "$(events_where "(e.get('metadata') or {}).get('delivery_status') == 'bounced'")" -eq 1
  check "events carry hashes, no clear addresses" sh -c "! '$work/admin' events --agent-id '$agent_id' | grep -q 'sender@example.test'"
  check "journald: info lines at priority 6, without the prefix" \
    sh -c "nsenter -t $ct_pid -a journalctl -u talvo-agent -o json --no-pager |
           python3 -c 'import json,sys; l=[json.loads(x) for x in sys.stdin]; m=[e for e in l if \"all tasks started\" in str(e.get(\"MESSAGE\"))]; sys.exit(0 if m and all(e[\"PRIORITY\"]==\"6\" and not str(e[\"MESSAGE\"]).startswith(\"<\") for e in m) else 1)'"
  check "NoNewPrivs: 1 under the shipped unit" test "$(agent_status_line NoNewPrivs)" = 1

  actions_section
  reload_and_watchdog
  upgrade_stop_purge
  save_logs /var/log/mail.log
  shutdown_ct
}

# The README's actions section: the helper enabled, the agent's sandbox
# whole, a held queue released (the actions_postfix flow proves every action).
actions_section() {
  check "sudo talvo-agent actions enable" ct_sh "sudo talvo-agent actions enable && systemctl is-active talvo-agent"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  check "NoNewPrivs: 1 with actions enabled" test "$(agent_status_line NoNewPrivs)" = 1

  in_ct systemctl stop sink
  local id action
  for action in hold_queue release_queue; do
    [ "$action" = release_queue ] && { send_mail 1 example.test; ct_sh "$sink_command"; }
    id=$(admin queue-action --agent-id "$agent_id" "$action" | python3 -c 'import json,sys; print(json.load(sys.stdin)["action"]["id"])')
    if wait_for 30 sh -c "'$work/admin' results | grep -q '\"$id\".*\"completed\"\\|\"completed\".*\"$id\"'"; then
      record ok "signed $action reported completed"
    else
      record FAIL "signed $action reported completed" "$(admin results | grep "$id" | cut -c1-300)"
    fi
  done
  check "release_queue: the queue empties" wait_for 60 sh -c "! nsenter -t $ct_pid -a mailq | grep -q '^[0-9A-F]'"
}

reload_and_watchdog() {
  local pid_before
  pid_before=$(agent_main_pid)
  check "systemctl reload talvo-agent (same process, reloaded)" \
    sh -c "nsenter -t $ct_pid -a systemctl reload talvo-agent &&
           [ \"\$(nsenter -t $ct_pid -a systemctl show -p MainPID --value talvo-agent)\" = '$pid_before' ] &&
           nsenter -t $ct_pid -a journalctl -u talvo-agent --no-pager | grep -q 'applied config reload'"

  # Watchdog: a short interval for the test, then an ingestion service that
  # never answers. The agent stops its pings; systemd restarts it only after
  # the interval, and the events of the hang arrive afterwards.
  local wd=6
  ct_sh "mkdir -p /etc/systemd/system/talvo-agent.service.d &&
         printf '[Service]\nWatchdogSec=${wd}s\nRestartSec=1s\n' > /etc/systemd/system/talvo-agent.service.d/zz-host-test-watchdog.conf &&
         systemctl daemon-reload && systemctl restart talvo-agent" 
  wait_for 30 in_ct talvo-agent status >/dev/null || true
  wait_events "$(pf_lines)" 60 || true
  local restarts_before t0 t1
  restarts_before=$(in_ct systemctl show -p NRestarts --value talvo-agent)
  admin delay ingest 3600 >/dev/null
  send_mail 5 example.test
  t0=$(now_ms)
  if wait_for 120 sh -c "[ \"\$(nsenter -t $ct_pid -a systemctl show -p NRestarts --value talvo-agent)\" -gt $restarts_before ]"; then
    t1=$(now_ms)
    record ok "ingestion hangs: systemd restarts the agent" "after $(((t1 - t0) / 1000)) s"
    check "no restart before the watchdog interval (${wd}s)" test $((t1 - t0)) -ge $((wd * 1000))
    check "the journal names the watchdog timeout" \
      sh -c "nsenter -t $ct_pid -a journalctl -u talvo-agent --no-pager | grep -qi 'watchdog timeout'"
    check "journalctl -u talvo-agent -p warning shows 'event pipeline not moving'" \
      sh -c "nsenter -t $ct_pid -a journalctl -u talvo-agent -p warning --no-pager | grep -q 'event pipeline not moving'"
    check "... at priority 3 (err)" \
      sh -c "nsenter -t $ct_pid -a journalctl -u talvo-agent -p err --no-pager | grep -q 'event pipeline not moving'"
  else
    record FAIL "ingestion hangs: systemd restarts the agent" "no restart within 120 s"
  fi
  admin clear-faults >/dev/null
  check_no_event_lost "over the watchdog restart"
  ct_sh "rm /etc/systemd/system/talvo-agent.service.d/zz-host-test-watchdog.conf && systemctl daemon-reload && systemctl restart talvo-agent"
}

upgrade_stop_purge() {
  local pid_before n_lines
  pid_before=$(agent_main_pid)
  # Mail at several messages per second while the package is reinstalled.
  ct_sh "for i in \$(seq 1 40); do printf 'Subject: upgrade %s\n\nbody\n' \$i |
    /usr/sbin/sendmail -f sender@example.test up\$i@example.test; sleep 0.1; done > /root/flow.log 2>&1 &
    echo \$! > /root/flow.pid"
  check "sudo apt install --reinstall ./dist/talvo-agent_*.deb while mail flows" \
    ct_sh "sudo apt install --reinstall ./dist/talvo-agent_*.deb </dev/null"
  wait_for 30 sh -c "! nsenter -t $ct_pid -a sh -c 'kill -0 \$(cat /root/flow.pid)'" || true
  check "the upgrade restarted the agent" sh -c "[ \"\$(nsenter -t $ct_pid -a systemctl show -p MainPID --value talvo-agent)\" != '$pid_before' ] &&
    nsenter -t $ct_pid -a systemctl is-active talvo-agent"
  wait_for 30 sh -c "[ \"\$(nsenter -t $ct_pid -a grep -c 'status=sent.*' /var/log/mail.log)\" -ge 67 ]" || true
  check_no_event_lost "over the upgrade"

  local t0 t1
  t0=$(now_ms)
  check "systemctl stop talvo-agent" ct_sh "systemctl stop talvo-agent"
  t1=$(now_ms)
  check "stopped within 10 s, cleanly" sh -c "[ $((t1 - t0)) -lt 10000 ] &&
    [ \"\$(nsenter -t $ct_pid -a systemctl show -p Result --value talvo-agent)\" = success ]"
  record ok "stop took $((t1 - t0)) ms"

  check "sudo apt purge talvo-agent (answering yes)" ct_sh "yes | sudo apt purge talvo-agent"
  check "purge removed /var/lib/talvo and /etc/talvo/agent.yaml" \
    sh -c "! nsenter -t $ct_pid -a test -e /var/lib/talvo && ! nsenter -t $ct_pid -a test -e /etc/talvo/agent.yaml"
}

