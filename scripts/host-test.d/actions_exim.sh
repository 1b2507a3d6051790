# Sourced by scripts/host-test: remote actions through the privileged helper
# on Exim 4 with Debian's configuration (split off, the default): each action
# and its undo with its real effect, by envelope sender over SMTP and by a
# local user's sendmail. Uses the helpers of actions_postfix.sh.
# shellcheck shell=bash

# Written against the real mail system, not yet run through the whole flow.
actions_exim_unproven=1

actions_exim_flow() {
  flow=actions_exim
  start_flow actions-exim exim4-daemon-light || return 1
  local sink_port out i
  sink_port=$(free_port)
  put "$work/sink.py" /root/sink.py
  check "Exim 4 relays to a local sink" ct_sh "
    sed -i -e \"s/^dc_eximconfig_configtype=.*/dc_eximconfig_configtype='smarthost'/\" \
      -e \"s/^dc_smarthost=.*/dc_smarthost='127.0.0.2::$sink_port'/\" \
      -e \"s/^dc_local_interfaces=.*/dc_local_interfaces='127.0.0.1'/\" /etc/exim4/update-exim4.conf.conf &&
    { [ -e /var/log/exim4/mainlog ] || install -m 0640 -o Debian-exim -g adm /dev/null /var/log/exim4/mainlog; } &&
    useradd -m alice && useradd -m bob &&
    update-exim4.conf && systemctl restart exim4 &&
    systemd-run --quiet --unit=sink python3 /root/sink.py 127.0.0.2 $sink_port" || return 1
  install_and_register all || return 1
  check "register wrote Exim's templates" sh -c "nsenter -t $ct_pid -a grep -q '/usr/lib/talvo-agent/actions/exim hold' /etc/talvo/agent.yaml"
  check "sudo talvo-agent actions enable" ct_sh "talvo-agent actions enable && talvo-agent actions enable && exim4 -bV >/dev/null"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  nonewprivs_is_1 "actions enabled"

  check_act "rate_limit_sender alice@example.test 2" completed rate_limit_sender --param Account=alice@example.test --param Limit=2
  for i in 1 2; do
    check "alice's message $i of 2 accepted" sh -c "[ \"\$(smtp_send alice@example.test r$i@remote.test)\" = ok ]"
  done
  out=$(smtp_send alice@example.test r3@remote.test)
  check "alice's 3rd message deferred (4.7.1)" sh -c "printf '%s' '$out' | grep -q '451\|4.7.1'"
  for i in 1 2 3 4; do
    check "bob's message $i accepted" sh -c "[ \"\$(smtp_send bob@example.test b$i@remote.test)\" = ok ]"
  done
  check_act "rate_limit_sender alice (local user) 1" completed rate_limit_sender --param Account=alice --param Limit=1
  ct_sh "su alice -s /bin/sh -c \"printf 'Subject: x\n\nx\n' | /usr/sbin/sendmail -i l1@remote.test\"" || true
  ct_sh "su alice -s /bin/sh -c \"printf 'Subject: x\n\nx\n' | /usr/sbin/sendmail -i l2@remote.test\"" || true
  check "alice's 2nd sendmail message is frozen (kept)" wait_for 20 sh -c "nsenter -t $ct_pid -a exim4 -bp | grep -q frozen"
  check_act "remove_rate_limit alice@example.test" completed remove_rate_limit --param Account=alice@example.test
  check_act "remove_rate_limit alice" completed remove_rate_limit --param Account=alice
  ct_sh "exim4 -Mt \$(exiqgrep -i -z) >/dev/null 2>&1; exim4 -qff" || true
  check "alice sends again" sh -c "[ \"\$(smtp_send alice@example.test r4@remote.test)\" = ok ]"

  in_ct systemctl stop sink
  check_act "hold_queue completed" completed hold_queue
  for i in 1 2 3; do smtp_send carol@example.test h$i@remote.test >/dev/null; done
  ct_sh "printf 'Subject: local\n\nx\n' | sendmail bob" || true
  ct_sh "exim4 -q" || true
  check "held: 3 messages wait in the queue" sh -c "[ \"\$(nsenter -t $ct_pid -a exim4 -bpc)\" -ge 3 ]"
  check "held: local delivery to bob goes on" wait_for 20 sh -c "nsenter -t $ct_pid -a grep -q '=> bob ' /var/log/exim4/mainlog"
  in_ct systemd-run --quiet --unit=sink2 python3 /root/sink.py 127.0.0.2 "$sink_port"
  check_act "release_queue completed" completed release_queue
  check "released: the queue empties" wait_for 60 sh -c "[ \"\$(nsenter -t $ct_pid -a exim4 -bpc)\" -eq 0 ]"
  check_act "release_queue without hold completed" completed release_queue

  check_act "disable_account alice completed" completed disable_account --param Account=alice
  check_act "disable_account alice@example.test completed" completed disable_account --param Account=alice@example.test
  out=$(smtp_send alice@example.test d1@remote.test)
  check "disabled: alice's address refused over SMTP" sh -c "printf '%s' '$out' | grep -q 'disabled\|550'"
  check "disabled: alice's sendmail refused" sh -c "! nsenter -t $ct_pid -a su alice -s /bin/sh -c \"printf 'Subject: x\n\nx\n' | /usr/sbin/sendmail -i d2@remote.test\""
  check "disabled: bob still sends" sh -c "[ \"\$(smtp_send bob@example.test d3@remote.test)\" = ok ]"
  check_act "enable_account alice completed" completed enable_account --param Account=alice
  check_act "enable_account alice@example.test completed" completed enable_account --param Account=alice@example.test
  check "enabled: alice sends again" sh -c "[ \"\$(smtp_send alice@example.test d4@remote.test)\" = ok ]"
  nonewprivs_is_1 "after all actions"
  check "sudo talvo-agent actions disable" ct_sh "talvo-agent actions disable && ! grep -q talvo /etc/exim4/exim4.conf.localmacros"
  save_logs /var/log/exim4/mainlog
  shutdown_ct
}
