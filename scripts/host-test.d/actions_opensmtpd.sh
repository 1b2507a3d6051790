# Sourced by scripts/host-test: remote actions through the privileged helper
# on OpenSMTPD: hold/release and disable/enable with their real effects
# (OpenSMTPD has no per-sender rate limit, so none is configured). Uses the
# helpers of actions_postfix.sh.
# shellcheck shell=bash

# Debian 12 only: the helper and the mail-system scripts are the same on
# every release, and one round proves them.
actions_opensmtpd_releases=bookworm

actions_opensmtpd_flow() {
  flow=actions_opensmtpd
  start_flow actions-opensmtpd opensmtpd || return 1
  local sink_port out i
  sink_port=$(free_port)
  put "$work/sink.py" /root/sink.py
  cat >"$work/smtpd.conf" <<CONF
table aliases file:/etc/aliases
listen on lo
action "local" mbox alias <aliases>
action "relay" relay host smtp://127.0.0.2:$sink_port
match from local for local action "local"
match from local for any action "relay"
CONF
  put "$work/smtpd.conf" /etc/smtpd.conf
  check "OpenSMTPD relays to a local sink" ct_sh "
    useradd -m alice && useradd -m bob && smtpd -n &&
    systemctl restart opensmtpd &&
    systemd-run --quiet --unit=sink python3 /root/sink.py 127.0.0.2 $sink_port" || return 1
  install_and_register all || return 1
  check "register wrote OpenSMTPD's templates, no rate limit" \
    sh -c "nsenter -t $ct_pid -a grep -q 'actions/opensmtpd hold' /etc/talvo/agent.yaml && ! nsenter -t $ct_pid -a grep -q rate_limit_sender /etc/talvo/agent.yaml"
  check "sudo talvo-agent actions enable" ct_sh "talvo-agent actions enable && talvo-agent actions enable && smtpd -n"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  nonewprivs_is_1 "actions enabled"
  check_act "rate_limit_sender is not offered" failed rate_limit_sender --param Account=alice --param Limit=5

  # hold_queue: mail queued before and mail submitted after both wait, also
  # across an smtpd restart; release_queue delivers all of it.
  local relayed
  relayed=$(in_ct sh -c "journalctl -u opensmtpd -o cat | grep -c 'mta delivery.*result=\"Ok\"' || true")
  in_ct systemctl stop sink
  sent "before the hold: a message is queued (the sink is down)" "$(smtp_send carol@example.test h0@remote.test)"
  check_act "hold_queue completed" completed hold_queue
  check_act "hold_queue twice completed (idempotent)" completed hold_queue
  in_ct systemd-run --quiet --unit=sink2 python3 /root/sink.py 127.0.0.2 "$sink_port"
  for i in 1 2 3; do
    sent "held: SMTP message $i accepted" "$(smtp_send carol@example.test h$i@remote.test)"
  done
  sent "held: sendmail message accepted" "$(user_sendmail bob h4@remote.test)"
  check "held: 5 messages wait in the queue" wait_for 20 sh -c "[ \"\$(nsenter -t $ct_pid -a smtpctl show queue | grep -c remote.test)\" -eq 5 ]"
  in_ct systemctl restart opensmtpd
  check "held across an smtpd restart" wait_for 20 sh -c "nsenter -t $ct_pid -a smtpctl show status | grep -qi 'mta paused'"
  sleep 2
  check "held: nothing was relayed" \
    test "$(in_ct sh -c "journalctl -u opensmtpd -o cat | grep -c 'mta delivery.*result=\"Ok\"' || true")" -eq "$relayed"
  check_act "release_queue completed" completed release_queue
  check "released: the queue empties" wait_for 60 sh -c "[ -z \"\$(nsenter -t $ct_pid -a smtpctl show queue)\" ]"
  check "released: all 5 relayed" \
    test "$(in_ct sh -c "journalctl -u opensmtpd -o cat | grep -c 'mta delivery.*result=\"Ok\"' || true")" -eq $((relayed + 5))
  check_act "release_queue without hold completed" completed release_queue

  # disable_account: by sender address (over SMTP) and by local user
  # (sendmail); others flow.
  check_act "disable_account alice@example.test completed" completed disable_account --param Account=alice@example.test
  check_act "disable_account alice completed" completed disable_account --param Account=alice
  check_act "disable_account alice twice completed (idempotent)" completed disable_account --param Account=alice
  expect "disabled: alice@example.test refused over SMTP" "$(smtp_send alice@example.test d1@remote.test)" '^SMTP'
  expect "disabled: alice's sendmail refused" "$(user_sendmail alice d2@remote.test)" '^exit'
  sent "disabled: bob still sends" "$(smtp_send bob@example.test d3@remote.test)"
  sent "disabled: bob's sendmail works" "$(user_sendmail bob d4@remote.test)"
  check_act "enable_account alice@example.test completed" completed enable_account --param Account=alice@example.test
  check_act "enable_account alice completed" completed enable_account --param Account=alice
  sent "enabled: alice@example.test sends again" "$(smtp_send alice@example.test d5@remote.test)"
  sent "enabled: alice's sendmail works" "$(user_sendmail alice d6@remote.test)"
  nonewprivs_is_1 "after all actions"
  check "sudo talvo-agent actions disable" ct_sh "talvo-agent actions disable && ! grep -q talvo /etc/smtpd.conf"
  save_logs /var/log/mail.log
  shutdown_ct
}
