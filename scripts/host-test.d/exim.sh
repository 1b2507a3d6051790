# Sourced by scripts/host-test: the Exim 4 flow (Debian's exim4 as a
# smarthost client, one event per remote delivery).
# shellcheck shell=bash

# ---------------------------------------------------------------- Exim 4

exim_flow() {
  flow=exim
  local sink_port ip
  start_flow exim exim4-daemon-light || return 1
  ip=$(sink_ip)
  sink_port=$(free_port)
  put "$work/sink.py" /root/sink.py
  # Exim listens on 127.0.0.1 only and sends everything to a smarthost on
  # this host's own address off loopback, which Exim doesn't take for itself
  # (a smarthost on loopback would be a content filter to the collector).
  check "Exim 4 relays to a local sink" ct_sh "
    sed -i -e \"s/^dc_eximconfig_configtype=.*/dc_eximconfig_configtype='smarthost'/\" \
      -e \"s/^dc_smarthost=.*/dc_smarthost='$ip::$sink_port'/\" \
      -e \"s/^dc_local_interfaces=.*/dc_local_interfaces='127.0.0.1'/\" /etc/exim4/update-exim4.conf.conf &&
    { [ -e /var/log/exim4/mainlog ] || install -m 0640 -o Debian-exim -g adm /dev/null /var/log/exim4/mainlog; } &&
    update-exim4.conf && systemctl restart exim4 &&
    systemd-run --quiet --unit=sink python3 /root/sink.py $ip $sink_port" || return 1

  install_and_register all || return 1
  check "the configuration has the exim collector on /var/log/exim4/mainlog" \
    sh -c "nsenter -t $ct_pid -a grep -A3 'type: exim' /etc/talvo/agent.yaml | grep -q '/var/log/exim4/mainlog'"
  check "mainlog is readable through the adm group only" \
    sh -c "[ \"\$(nsenter -t $ct_pid -a stat -c '%G %a' /var/log/exim4/mainlog)\" = 'adm 640' ]"
  # Through SMTP on 127.0.0.1:25, as a mail client or a web application
  # submits it (the exim collector reports messages that arrived from a host).
  in_ct python3 - <<'PY'
import smtplib
with smtplib.SMTP("127.0.0.1", 25) as smtp:
    for i in range(1, 11):
        smtp.sendmail("sender@example.test", [f"user{i}@example.test"],
                      f"Subject: host-test {i}\r\n\r\nbody\r\n")
PY
  wait_for 30 sh -c "[ \"\$(nsenter -t $ct_pid -a grep -c ' => .* T=remote_smtp' /var/log/exim4/mainlog)\" -ge 10 ]" || true
  local deliveries
  deliveries=$(in_ct sh -c "grep -c ' => .* T=remote_smtp' /var/log/exim4/mainlog || true")
  wait_events "$deliveries" 60 || true
  check "10 mails through Exim: 10 deliveries" test "$deliveries" -eq 10
  check "one event per real delivery" test "$(events_count)" -eq "$deliveries"
  record ok "events: $(events_count) for $deliveries deliveries"
  save_logs /var/log/exim4/mainlog
  check "sudo apt purge talvo-agent (answering yes)" ct_sh "yes | sudo apt purge talvo-agent"
  shutdown_ct
}
