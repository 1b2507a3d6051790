# Sourced by scripts/host-test: remote actions through the privileged helper
# on OpenSMTPD: hold/release and disable/enable with their real effects
# (OpenSMTPD has no per-sender rate limit, so none is configured). Uses the
# helpers of actions_postfix.sh.
# shellcheck shell=bash

# Written against the real mail system, not yet run through the whole flow.
actions_opensmtpd_unproven=1

actions_opensmtpd_flow() {
  flow=actions_opensmtpd
  start_flow actions-opensmtpd opensmtpd || return 1
  local sink_port out i
  sink_port=$(free_port)
  put "$work/sink.py" /root/sink.py
  check "OpenSMTPD relays to a local sink" ct_sh "
    printf 'table aliases file:/etc/aliases\nlisten on lo\naction local mbox alias <aliases>\naction relay relay host smtp://127.0.0.2:$sink_port\nmatch from local for local action local\nmatch from local for any action relay\n' > /etc/smtpd.conf &&
    useradd -m alice && useradd -m bob &&
    systemctl restart opensmtpd &&
    systemd-run --quiet --unit=sink python3 /root/sink.py 127.0.0.2 $sink_port" || return 1
  install_and_register all || return 1
  check "register wrote OpenSMTPD's templates, no rate limit" \
    sh -c "nsenter -t $ct_pid -a grep -q 'actions/opensmtpd hold' /etc/talvo/agent.yaml && ! nsenter -t $ct_pid -a grep -q rate_limit_sender /etc/talvo/agent.yaml"
  check "sudo talvo-agent actions enable" ct_sh "talvo-agent actions enable && talvo-agent actions enable && smtpd -n"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  nonewprivs_is_1 "actions enabled"
  check_act "rate_limit_sender is not offered" failed rate_limit_sender --param Account=alice --param Limit=5

  in_ct systemctl stop sink
  check_act "hold_queue completed" completed hold_queue
  for i in 1 2 3; do smtp_send carol@example.test h$i@remote.test >/dev/null; done
  check "held: 3 messages wait in the queue" sh -c "[ \"\$(nsenter -t $ct_pid -a smtpctl show queue | grep -c remote.test)\" -ge 3 ]"
  in_ct systemctl restart opensmtpd
  check "held across an smtpd restart" sh -c "nsenter -t $ct_pid -a smtpctl show status | grep -qi 'mta paused'"
  in_ct systemd-run --quiet --unit=sink2 python3 /root/sink.py 127.0.0.2 "$sink_port"
  check_act "release_queue completed" completed release_queue
  check "released: the queue empties" wait_for 60 sh -c "[ -z \"\$(nsenter -t $ct_pid -a smtpctl show queue)\" ]"

  check_act "disable_account alice@example.test completed" completed disable_account --param Account=alice@example.test
  check_act "disable_account alice completed" completed disable_account --param Account=alice
  out=$(smtp_send alice@example.test d1@remote.test)
  check "disabled: alice's address refused over SMTP" sh -c "[ '$out' != ok ]"
  check "disabled: alice's sendmail refused" sh -c "! nsenter -t $ct_pid -a su alice -s /bin/sh -c \"printf 'Subject: x\n\nx\n' | /usr/sbin/sendmail d2@remote.test\""
  check "disabled: bob still sends" sh -c "[ \"\$(smtp_send bob@example.test d3@remote.test)\" = ok ]"
  check_act "enable_account alice@example.test completed" completed enable_account --param Account=alice@example.test
  check_act "enable_account alice completed" completed enable_account --param Account=alice
  check "enabled: alice sends again" sh -c "[ \"\$(smtp_send alice@example.test d4@remote.test)\" = ok ]"
  nonewprivs_is_1 "after all actions"
  check "sudo talvo-agent actions disable" ct_sh "talvo-agent actions disable && ! grep -q talvo /etc/smtpd.conf"
  save_logs /var/log/mail.log
  shutdown_ct
}
