# Sourced by scripts/host-test: remote actions through the privileged helper
# on Exim 4 with Debian's configuration (split off, the default), with SMTP
# AUTH through Debian's plain_server authenticator (test accounts in
# /etc/exim4/passwd, allowed without TLS on loopback): each action and its
# undo with its real effect, by login, by envelope sender and by a local
# user's sendmail. Uses the helpers of actions_postfix.sh.
# shellcheck shell=bash

# Debian 12 only: the helper and the mail-system scripts are the same on
# every release, and one round proves them (a bullseye round would add a root
# and a boot to CI for nothing new).
actions_exim_releases=bookworm

actions_exim_flow() {
  flow=actions_exim
  # The Exim flow's root (the same packages): no second root to make.
  start_flow exim exim4-daemon-light || return 1
  local sink_port i relayed
  sink_port=$(free_port)
  put "$work/sink.py" /root/sink.py
  cat >"$work/exim-setup.sh" <<SETUP
set -e
sed -i -e "s/^dc_eximconfig_configtype=.*/dc_eximconfig_configtype='smarthost'/" \
  -e "s/^dc_smarthost=.*/dc_smarthost='127.0.0.2::$sink_port'/" \
  -e "s/^dc_local_interfaces=.*/dc_local_interfaces='127.0.0.1'/" /etc/exim4/update-exim4.conf.conf
[ -e /var/log/exim4/mainlog ] || install -m 0640 -o Debian-exim -g adm /dev/null /var/log/exim4/mainlog
# Debian's commented-out plain_server, as its comments say to enable it.
sed -i '/^# plain_server:/,/^#   \.endif/s/^# \{0,1\}//' /etc/exim4/exim4.conf.template
echo 'AUTH_SERVER_ALLOW_NOTLS_PASSWORDS = 1' >> /etc/exim4/exim4.conf.localmacros
useradd -m alice
useradd -m bob
printf 'alice:%s\nbob:%s\n' "\$(openssl passwd -6 pw-alice)" "\$(openssl passwd -6 pw-bob)" > /etc/exim4/passwd
chown root:Debian-exim /etc/exim4/passwd
chmod 0640 /etc/exim4/passwd
update-exim4.conf
systemctl restart exim4
systemd-run --quiet --unit=sink python3 /root/sink.py 127.0.0.2 $sink_port
SETUP
  put "$work/exim-setup.sh" /root/exim-setup.sh
  check "Exim 4 with SMTP AUTH (plain_server) relays to a local sink" ct_sh "sh /root/exim-setup.sh" || return 1
  sent "SMTP AUTH as alice works" "$(smtp_send alice@example.test a0@remote.test alice pw-alice)"
  install_and_register all || return 1
  check "register wrote Exim's templates" sh -c "nsenter -t $ct_pid -a grep -q '/usr/lib/talvo-agent/actions/exim hold' /etc/talvo/agent.yaml"
  check "sudo talvo-agent actions enable (twice: idempotent)" \
    ct_sh "talvo-agent actions enable && talvo-agent actions enable && exim4 -bV >/dev/null"
  wait_for 20 in_ct talvo-agent status >/dev/null || true
  nonewprivs_is_1 "actions enabled"

  # rate_limit_sender: by login (SMTP AUTH and the same local user's
  # sendmail), by envelope sender; others flow.
  check_act "rate_limit_sender alice 2 completed" completed rate_limit_sender --param Account=alice --param Limit=2
  check_act "rate_limit_sender carol@example.test 1 completed" completed rate_limit_sender --param Account=carol@example.test --param Limit=1
  for i in 1 2; do
    sent "alice's SMTP AUTH message $i of 2 accepted" "$(smtp_send alice@example.test r$i@remote.test alice pw-alice)"
  done
  expect "alice's 3rd message deferred (4.7.1)" "$(smtp_send alice@example.test r3@remote.test alice pw-alice)" '451|4\.7\.1'
  sent "alice's sendmail over the limit is taken (and kept frozen)" "$(user_sendmail alice l1@remote.test)"
  check "alice's sendmail message is frozen in the queue" wait_for 20 sh -c "nsenter -t $ct_pid -a exim4 -bp | grep -q frozen"
  sent "carol's (no login) 1st message accepted" "$(smtp_send carol@example.test c1@remote.test)"
  expect "carol's 2nd message deferred (4.7.1)" "$(smtp_send carol@example.test c2@remote.test)" '451|4\.7\.1'
  for i in 1 2 3 4; do
    sent "bob's SMTP AUTH message $i accepted" "$(smtp_send bob@example.test b$i@remote.test bob pw-bob)"
  done
  sent "bob's sendmail works" "$(user_sendmail bob b5@remote.test)"
  check_act "remove_rate_limit alice completed" completed remove_rate_limit --param Account=alice
  check_act "remove_rate_limit carol@example.test completed" completed remove_rate_limit --param Account=carol@example.test
  sent "alice sends again" "$(smtp_send alice@example.test r4@remote.test alice pw-alice)"
  sent "carol sends again" "$(smtp_send carol@example.test c3@remote.test)"
  check_act "rate_limit_sender Limit=0 refused" failed rate_limit_sender --param Account=alice --param Limit=0
  # The frozen message goes once the operator thaws it.
  ct_sh "exim4 -Mt \$(exiqgrep -i -z) >/dev/null && exim4 -q" || true
  check "the thawed message is delivered: the queue empties" wait_for 30 sh -c "[ \"\$(nsenter -t $ct_pid -a exim4 -bpc)\" -eq 0 ]"

  # hold_queue: mail queued before and mail submitted after both wait (SMTP,
  # SMTP AUTH, sendmail), local delivery goes on, a queue run sends nothing;
  # release_queue delivers all of it.
  relayed=$(in_ct sh -c "grep -c '=> .* R=smarthost' /var/log/exim4/mainlog || true")
  # Queued, not yet tried (a delivery that failed would wait for its retry
  # time after the release, as any deferred mail does).
  check "before the hold: a message is queued (sendmail -odq)" \
    ct_sh "printf 'Subject: q\n\nx\n' | sendmail -odq -i h0@remote.test && [ \"\$(exim4 -bpc)\" -eq 1 ]"
  check_act "hold_queue completed" completed hold_queue
  check_act "hold_queue twice completed (idempotent)" completed hold_queue
  for i in 1 2; do
    sent "held: SMTP message $i accepted" "$(smtp_send carol@example.test h$i@remote.test)"
  done
  sent "held: SMTP AUTH message accepted" "$(smtp_send bob@example.test h3@remote.test bob pw-bob)"
  sent "held: sendmail message accepted" "$(user_sendmail bob h4@remote.test)"
  ct_sh "printf 'Subject: local\n\nx\n' | sendmail bob" || true
  ct_sh "exim4 -q" || true
  check "held: local delivery to bob goes on" wait_for 20 sh -c "nsenter -t $ct_pid -a grep -q '=> bob ' /var/log/exim4/mainlog"
  check "held: 5 messages wait in the queue" sh -c "[ \"\$(nsenter -t $ct_pid -a exim4 -bpc)\" -eq 5 ]"
  check "held: nothing was relayed, after a queue run" \
    test "$(in_ct sh -c "grep -c '=> .* R=smarthost' /var/log/exim4/mainlog || true")" -eq "$relayed"
  check_act "release_queue completed" completed release_queue
  check "released: the queue empties" wait_for 60 sh -c "[ \"\$(nsenter -t $ct_pid -a exim4 -bpc)\" -eq 0 ]"
  check "released: all 5 relayed" \
    test "$(in_ct sh -c "grep -c '=> .* R=smarthost' /var/log/exim4/mainlog || true")" -eq $((relayed + 5))
  check_act "release_queue without hold completed" completed release_queue

  # disable_account: by login (SMTP AUTH, whatever the sender, and the local
  # user's sendmail) and by sender address; others flow, alice still receives.
  check_act "disable_account alice completed" completed disable_account --param Account=alice
  check_act "disable_account alice twice completed (idempotent)" completed disable_account --param Account=alice
  check_act "disable_account dave@example.test completed" completed disable_account --param Account=dave@example.test
  expect "disabled: alice's SMTP AUTH submission refused" "$(smtp_send alice@example.test d1@remote.test alice pw-alice)" 'disabled'
  expect "disabled: alice's SMTP AUTH submission with another sender refused" \
    "$(smtp_send other@example.test d1@remote.test alice pw-alice)" 'disabled'
  expect "disabled: alice's sendmail refused" "$(user_sendmail alice d2@remote.test)" '^exit'
  expect "disabled: dave@example.test refused over SMTP" "$(smtp_send dave@example.test d3@remote.test)" 'disabled'
  sent "disabled: bob still sends (SMTP AUTH)" "$(smtp_send bob@example.test d4@remote.test bob pw-bob)"
  sent "disabled: bob's sendmail works" "$(user_sendmail bob d5@remote.test)"
  sent "disabled: alice still receives" "$(smtp_send bob@example.test alice@localhost bob pw-bob)"
  check_act "enable_account alice completed" completed enable_account --param Account=alice
  check_act "enable_account dave@example.test completed" completed enable_account --param Account=dave@example.test
  sent "enabled: alice sends again (SMTP AUTH)" "$(smtp_send alice@example.test d6@remote.test alice pw-alice)"
  sent "enabled: alice's sendmail works" "$(user_sendmail alice d7@remote.test)"
  sent "enabled: dave@example.test sends again" "$(smtp_send dave@example.test d8@remote.test)"
  nonewprivs_is_1 "after all actions"
  check "sudo talvo-agent actions disable" ct_sh "talvo-agent actions disable && ! grep -q talvo /etc/exim4/exim4.conf.localmacros && exim4 -bV >/dev/null"
  save_logs /var/log/exim4/mainlog
  shutdown_ct
}
