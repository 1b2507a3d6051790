# Sourced by scripts/host-test: remote actions through the privileged helper
# on Postfix (with Dovecot SASL): each action and its undo with its real
# effect, while the agent keeps NoNewPrivs 1. Also the helpers the other
# actions_* flows share.
# shellcheck shell=bash

# Debian 12 only: the helper and the mail-system scripts are the same on
# every release, and one round proves them (a bullseye round would add a root
# and a boot to CI for nothing new).
actions_postfix_releases=bookworm

# act TYPE [--param K=V]...: queues a signed action, waits for its result and
# prints "STATUS ERROR" (ERROR "-" when none; "none -" when no result came).
act() {
  local id
  id=$(admin queue-action --agent-id "$agent_id" "$@" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["action"]["id"])') || return 1
  wait_for 90 sh -c "'$work/admin' results | grep -q '$id'" || { echo "none -"; return 0; }
  admin results | python3 -c '
import json, sys
for line in sys.stdin:
    if not line.strip():
        continue
    r = json.loads(line)
    if r["action_id"] != sys.argv[1]:
        continue
    res = (r.get("body") or {}).get("result") or {}
    print(r["status"], (res.get("details") or {}).get("error") or "-")
    with open(sys.argv[2], "w") as f:
        json.dump(r, f)
    break' "$id" "$work/last-action.json"
}
# check_act WHAT EXPECTED-STATUS TYPE [PARAMS...]
check_act() {
  local what=$1 want=$2 got
  shift 2
  got=$(act "$@")
  if [ "${got%% *}" = "$want" ]; then
    record ok "$what" "$got"
  else
    record FAIL "$what" "got $got: $(cut -c1-400 "$work/last-action.json" 2>/dev/null)"
  fi
}

# smtp_send FROM TO [LOGIN PASSWORD]: one message over SMTP to 127.0.0.1:25
# (with AUTH when a login is given); prints "ok" or the error.
smtp_send() {
  in_ct python3 - "$@" <<'PY'
import smtplib, sys
frm, to = sys.argv[1], sys.argv[2]
try:
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        if len(sys.argv) > 4:
            s.login(sys.argv[3], sys.argv[4])
        s.sendmail(frm, [to], f"From: {frm}\r\nSubject: t\r\n\r\nbody\r\n")
    print("ok")
except Exception as e:
    print(type(e).__name__, str(e)[:200].replace("\n", " "))
PY
}
# user_sendmail USER TO: one message through sendmail as the local USER;
# prints "ok" or the exit status and the error.
user_sendmail() {
  local out
  if out=$(in_ct su "$1" -s /bin/sh -c "printf 'Subject: x\n\nx\n' | /usr/sbin/sendmail -i $2" 2>&1); then
    echo ok
  else
    echo "exit $? $(printf '%s' "$out" | tr '\n' ' ' | cut -c1-200)"
  fi
}
# expect WHAT GOT REGEX: ok when GOT matches the extended REGEX.
expect() {
  if printf '%s' "$2" | grep -Eq -- "$3"; then record ok "$1" "$2"; else record FAIL "$1" "got: $2"; fi
}
# sent WHAT GOT: ok when GOT (of smtp_send or user_sendmail) is "ok".
sent() { expect "$1" "$2" '^ok$'; }

nonewprivs_is_1() { check "$1: the agent's NoNewPrivs is 1" test "$(agent_status_line NoNewPrivs)" = 1; }

actions_postfix_flow() {
  flow=actions_postfix
  start_flow postfix "$postfix_root_packages" || return 1
  local sink_port
  sink_port=$(free_port)
  check "Postfix with Dovecot SASL relays to smtp-sink" ct_sh "
    install -m 0640 -o root -g adm /dev/null /var/log/mail.log &&
    postconf -e maillog_file=/var/log/mail.log 'relayhost=[127.0.0.1]:$sink_port' inet_interfaces=loopback-only \
      smtpd_sasl_type=dovecot smtpd_sasl_path=private/auth smtpd_sasl_auth_enable=yes smtpd_tls_security_level=none \
      'smtpd_relay_restrictions=permit_sasl_authenticated, permit_mynetworks, reject_unauth_destination' &&
    printf 'auth_mechanisms = plain login\ndisable_plaintext_auth = no\nservice auth {\n  unix_listener /var/spool/postfix/private/auth {\n    mode = 0660\n    user = postfix\n    group = postfix\n  }\n}\n' > /etc/dovecot/conf.d/99-host-test.conf &&
    useradd -m alice && echo alice:pw-alice | chpasswd &&
    useradd -m bob && echo bob:pw-bob | chpasswd &&
    systemctl restart dovecot postfix &&
    systemd-run --quiet --unit=sink /usr/sbin/smtp-sink -u nobody 127.0.0.1:$sink_port 1000" || return 1
  install_and_register all || return 1
  check "register wrote Postfix's templates for the helper" \
    sh -c "nsenter -t $ct_pid -a grep -q '/usr/lib/talvo-agent/actions/postfix hold' /etc/talvo/agent.yaml &&
           nsenter -t $ct_pid -a grep -q '^action_helper: \"/run/talvo-agent-actions.sock\"' /etc/talvo/agent.yaml"
  expect "before enable: an action fails with action_helper_unavailable" "$(act hold_queue)" '^failed action_helper_unavailable$'
  check "sudo talvo-agent actions enable" ct_sh "talvo-agent actions enable"
  check "again (idempotent)" ct_sh "talvo-agent actions enable && postfix check"
  check "/etc/talvo/actions.yaml is 0600 root:root" \
    sh -c "[ \"\$(nsenter -t $ct_pid -a stat -c '%a %U:%G' /etc/talvo/actions.yaml)\" = '600 root:root' ]"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  nonewprivs_is_1 "actions enabled"
  check "the heartbeat names the six configured types" sh -c "'$work/admin' heartbeats | tail -n 1 | grep -q release_queue"

  # rate_limit_sender: alice (SMTP AUTH) gets 3 an hour; bob flows.
  check_act "rate_limit_sender alice 3 completed" completed rate_limit_sender --param Account=alice --param Limit=3
  local i
  for i in 1 2 3; do
    sent "alice's message $i of 3 accepted" "$(smtp_send alice@example.test r$i@remote.test alice pw-alice)"
  done
  expect "alice's 4th message deferred (4.7.1)" "$(smtp_send alice@example.test r4@remote.test alice pw-alice)" '451|4\.7\.1'
  for i in 1 2 3 4 5; do
    sent "bob's message $i accepted" "$(smtp_send bob@example.test b$i@remote.test bob pw-bob)"
  done
  check_act "remove_rate_limit alice completed" completed remove_rate_limit --param Account=alice
  sent "alice sends again" "$(smtp_send alice@example.test r5@remote.test alice pw-alice)"
  check_act "rate_limit_sender Limit=0 refused" failed rate_limit_sender --param Account=alice --param Limit=0
  check_act "rate_limit_sender Limit=1000001 refused" failed rate_limit_sender --param Account=alice --param Limit=1000001

  # hold_queue: mail queued before and mail submitted after both wait, local
  # delivery goes on; release_queue delivers all of it.
  wait_for 30 sh -c "! nsenter -t $ct_pid -a mailq | grep -q '^[0-9A-F]'" || true
  in_ct systemctl stop sink
  send_mail 2 remote.test
  check_act "hold_queue completed" completed hold_queue
  check_act "hold_queue twice completed (idempotent)" completed hold_queue
  in_ct systemd-run --quiet --unit=sink2 /usr/sbin/smtp-sink -u nobody 127.0.0.1:$sink_port 1000
  local relayed
  relayed=$(in_ct sh -c "grep -c 'relay=127.0.0.1.*status=sent' /var/log/mail.log || true")
  send_mail 3 remote.test
  sent "held: a new SMTP AUTH submission is accepted" "$(smtp_send bob@example.test h1@remote.test bob pw-bob)"
  ct_sh "printf 'Subject: local\n\nx\n' | sendmail bob" || true
  check "held: local delivery to bob goes on" wait_for 20 sh -c "nsenter -t $ct_pid -a grep -q 'to=<bob@.*relay=local.*status=sent' /var/log/mail.log"
  check "held: 6 messages wait in the queue" wait_for 20 sh -c "[ \"\$(nsenter -t $ct_pid -a mailq | grep -c '^[0-9A-F]')\" -eq 6 ]"
  sleep 2
  check "held: nothing was relayed" \
    test "$(in_ct sh -c "grep -c 'relay=127.0.0.1.*status=sent' /var/log/mail.log || true")" -eq "$relayed"
  check_act "release_queue completed" completed release_queue
  check "released: the queue empties" wait_for 60 sh -c "! nsenter -t $ct_pid -a mailq | grep -q '^[0-9A-F]'"
  check "released: all 6 relayed" \
    test "$(in_ct sh -c "grep -c 'relay=127.0.0.1.*status=sent' /var/log/mail.log || true")" -eq $((relayed + 6))
  check_act "release_queue without hold completed" completed release_queue
  check "queue lifetimes restored" sh -c "[ \"\$(nsenter -t $ct_pid -a postconf -h maximal_queue_lifetime)\" = 5d ]"

  # disable_account: alice's SMTP AUTH and sendmail refused, bob flows, alice still receives.
  check_act "disable_account alice completed" completed disable_account --param Account=alice
  expect "disabled: alice's SMTP AUTH submission refused" "$(smtp_send alice@example.test d1@remote.test alice pw-alice)" 'Sending is disabled'
  expect "disabled: alice's SMTP AUTH submission with another sender refused" \
    "$(smtp_send other@example.test d1@remote.test alice pw-alice)" 'Sending is disabled'
  expect "disabled: alice's sendmail refused" "$(user_sendmail alice d2@remote.test)" '^exit'
  sent "disabled: bob still sends" "$(smtp_send bob@example.test d3@remote.test bob pw-bob)"
  sent "disabled: bob's sendmail works" "$(user_sendmail bob d3@remote.test)"
  sent "disabled: alice still receives" "$(smtp_send bob@example.test alice@localhost bob pw-bob)"
  check_act "disable_account alice twice completed (idempotent)" completed disable_account --param Account=alice
  check_act "enable_account alice completed" completed enable_account --param Account=alice
  sent "enabled: alice sends again" "$(smtp_send alice@example.test d4@remote.test alice pw-alice)"
  sent "enabled: alice's sendmail works" "$(user_sendmail alice d5@remote.test)"
  check_act "enable_account of an account never disabled completed" completed enable_account --param Account=carol@example.test

  # The helper refuses what the agent never should pass on.
  check "another local user cannot connect to the helper (socket 0660 root:talvo)" \
    sh -c "nsenter -t $ct_pid -a su bob -s /bin/sh -c 'python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect(\\\"/run/talvo-agent-actions.sock\\\")\"' 2>&1 | grep -q 'Permission denied'"
  nonewprivs_is_1 "after all actions"
  in_ct sh -c "chmod 0644 /etc/talvo/actions.yaml"
  check_act "helper config readable by others: the helper refuses to start" failed hold_queue
  in_ct sh -c "chmod 0600 /etc/talvo/actions.yaml"
  check "exposure of the agent and the helper" sh -c "nsenter -t $ct_pid -a systemd-analyze security talvo-agent.service | tail -n1 > '$work/exposure-agent' &&
    nsenter -t $ct_pid -a systemd-analyze security --offline=true /lib/systemd/system/talvo-agent-actions@.service | tail -n1 > '$work/exposure-helper'"
  record ok "exposure" "$(cat "$work/exposure-agent" "$work/exposure-helper" 2>/dev/null | tr '\n' ' ')"
  check "sudo talvo-agent actions disable" ct_sh "talvo-agent actions disable && postfix check &&
    ! postconf -h smtpd_sender_restrictions | grep -q talvo && ! systemctl is-active talvo-agent-actions.socket"
  save_logs /var/log/mail.log
  shutdown_ct
}
