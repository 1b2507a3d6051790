# Sourced by scripts/host-test: the portable tarball on Debian 11, 12 and 13
# (install.sh and its refusals, register, Postfix's deliveries as events over
# TLS, the action helper, the trust store of the RPM family, an upgrade, a
# clean stop, removal),
# and in the Debian 13 round the RPM made from it (installed with rpm under
# systemd: scriptlets, upgrade and erase keeping the configuration and the
# buffer).
# shellcheck shell=bash

portable_releases="bullseye bookworm trixie"

portable_flow() {
  flow=portable
  local tarball="$root/dist/talvo-agent-${version}-linux-x86_64.tar.gz" packages=postfix
  local rpm_file="$root/dist/talvo-agent-${version}-1.x86_64.rpm"
  if [ ! -f "$tarball" ] || [ ! -f "$rpm_file" ]; then
    scripts/package portable >"$work/package-portable.log" 2>&1 || tail -n 20 "$work/package-portable.log" >&2
  fi
  if [ ! -f "$tarball" ]; then record FAIL "the portable tarball is in dist/" "scripts/package portable failed"; return 1; fi
  [ "$host_release" = trixie ] && packages=postfix,rpm
  # The root holds no Debian package's dependencies: the tarball brings its own.
  local deb=""
  start_flow portable "$packages" || return 1

  local sink_port ip
  # Off loopback: a relay on loopback is a content filter, not outbound mail.
  # Mail enters through sendmail only: no SMTP listener, so port 25 of the
  # network the containers share stays free for other flows.
  ip=$(sink_ip)
  sink_port=$(free_port)
  check "Postfix logs to /var/log/mail.log, relays to smtp-sink" ct_sh "
    install -m 0640 -o root -g adm /dev/null /var/log/mail.log &&
    postconf -e maillog_file=/var/log/mail.log 'relayhost=[$ip]:$sink_port' inet_interfaces=loopback-only \
      master_service_disable=inet &&
    systemctl restart postfix && postfix status &&
    systemd-run --quiet --unit=sink /usr/sbin/smtp-sink -u nobody $ip:$sink_port 100" || return 1

  # Unpacked where every user may read it, under a path with spaces.
  local top="/opt/talvo agent" dir
  dir="$top/talvo-agent-$version-linux-x86_64"
  in_ct mkdir -p "$top"
  put "$tarball" "$top/portable.tar.gz"
  check "tar -xzf in a path with spaces" in_ct tar -xzf "$top/portable.tar.gz" -C "$top" || return 1
  rm -rf "$work/unpacked" && mkdir -p "$work/unpacked" && tar -xzf "$tarball" -C "$work/unpacked" --strip-components=1
  check "objdump -T: no symbol version newer than GLIBC_2.28 in the binary and its libraries" \
    sh -c "objdump -T '$work/unpacked/bin/talvo-agent' '$work/unpacked/lib/talvo-agent/talvo-agent-actions' \
             '$work/unpacked/lib/talvo-agent/'*.so* > '$work/objdump.txt' &&
           grep -q 'GLIBC_2\.2\.5' '$work/objdump.txt' && ! grep -E 'GLIBC_2\.(29|[3-9][0-9])' '$work/objdump.txt'"

  check "install.sh as a user: refused, nothing installed" \
    in_ct sh -c "! setpriv --reuid=65534 --regid=65534 --clear-groups '$dir/install.sh' 2>/tmp/refusal &&
                 grep -q 'must run as root' /tmp/refusal && [ ! -e /usr/bin/talvo-agent ] && ! getent passwd talvo"
  check "install.sh without systemd: refused, nothing installed" \
    in_ct unshare -m sh -c "mount -t tmpfs none /run && ! '$dir/install.sh' 2>/tmp/refusal &&
                 grep -q 'not running systemd' /tmp/refusal && [ ! -e /usr/bin/talvo-agent ] && ! getent passwd talvo"

  install_and_register all "sudo '$dir/install.sh'" || return 1
  check "the agent loads its libraries from /usr/lib/talvo-agent, glibc from the system" \
    in_ct sh -c "ldd /usr/bin/talvo-agent > /tmp/ldd && ! grep -q 'not found' /tmp/ldd &&
                 grep -Eq 'libcurl.so.4 => /usr/(bin/\.\./)?lib/talvo-agent/' /tmp/ldd && ! grep -Eq 'libc.so.6 => .*talvo-agent' /tmp/ldd"

  send_mail 10 example.test
  wait_for 30 sh -c "[ \"\$(nsenter -t $ct_pid -a grep -c 'status=sent' /var/log/mail.log)\" -ge 10 ]" || true
  wait_events "$(pf_lines)" 60 || true
  check "one hashed event per delivery line of Postfix's log" test "$(events_count)" -eq "$(pf_lines)" -a "$(pf_lines)" -ge 10
  record ok "events: $(events_count) for $(pf_lines) delivery lines"

  # The tarball's action helper: its libraries, its socket unit turned on and
  # off by the agent, and its own check of the configuration it is given.
  check "the action helper loads its libraries from /usr/lib/talvo-agent" \
    in_ct sh -c "ldd /usr/lib/talvo-agent/talvo-agent-actions > /tmp/ldd-helper && ! grep -q 'not found' /tmp/ldd-helper &&
                 grep -Eq 'libtalvo-glibc-compat.so.0 => /usr/lib/talvo-agent/' /tmp/ldd-helper"
  check "sudo talvo-agent actions enable: the helper's socket listens, the agent keeps NoNewPrivs" \
    ct_sh "sudo talvo-agent actions enable >/dev/null && systemctl is-active talvo-agent-actions.socket &&
           [ -S /run/talvo-agent-actions.sock ] && systemctl is-active talvo-agent" &&
    wait_for 20 in_ct talvo-agent status && check "NoNewPrivs: 1 with actions enabled" test "$(agent_status_line NoNewPrivs)" = 1
  check "sudo /usr/lib/talvo-agent/talvo-agent-actions check-config: the written helper configuration is valid" \
    ct_sh "sudo /usr/lib/talvo-agent/talvo-agent-actions check-config /etc/talvo/actions.yaml | grep -q 'is valid'"
  check "sudo talvo-agent actions disable" ct_sh "sudo talvo-agent actions disable >/dev/null && ! systemctl is-active -q talvo-agent-actions.socket"

  local pid_before
  pid_before=$(agent_main_pid)
  check "install.sh again: an upgrade that restarts the running agent" \
    sh -c "nsenter -t $ct_pid -a sudo '$dir/install.sh' >/dev/null &&
           [ \"\$(nsenter -t $ct_pid -a systemctl show -p MainPID --value talvo-agent)\" != '$pid_before' ] &&
           nsenter -t $ct_pid -a systemctl is-active talvo-agent"
  check "configuration kept over the upgrade" in_ct test -s /etc/talvo/agent.yaml

  if [ "$host_release" = trixie ]; then
    # The RPM family's trust store: no /etc/ssl/certs/ca-certificates.crt, the
    # bundle in /etc/pki/tls/certs.
    check "TLS with the RPM family's trust store (/etc/pki/tls/certs/ca-bundle.crt only)" \
      in_ct sh -c "mkdir -p /etc/pki/tls/certs && mv /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt &&
                   rm -rf /etc/ssl/certs.off && mv /etc/ssl/certs /etc/ssl/certs.off && mkdir /etc/ssl/certs &&
                   talvo-agent test-connection; rc=\$?;
                   rmdir /etc/ssl/certs && mv /etc/ssl/certs.off /etc/ssl/certs &&
                   mv /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/certs/ca-certificates.crt; exit \$rc"
  fi

  local t0 t1
  t0=$(now_ms)
  check "systemctl stop talvo-agent" ct_sh "systemctl stop talvo-agent"
  t1=$(now_ms)
  check "stopped within 10 s, cleanly" sh -c "[ $((t1 - t0)) -lt 10000 ] &&
    [ \"\$(nsenter -t $ct_pid -a systemctl show -p Result --value talvo-agent)\" = success ]"
  record ok "stop took $((t1 - t0)) ms"

  if [ "$host_release" = trixie ] && [ -f "$rpm_file" ]; then
    check "install.sh --uninstall keeps the configuration and the buffer" \
      in_ct sh -c "'$dir/install.sh' --uninstall >/dev/null && [ ! -e /usr/bin/talvo-agent ] &&
                   [ -s /etc/talvo/agent.yaml ] && [ -d /var/lib/talvo/buffer ]"
    rpm_section "$rpm_file"
  fi

  check "install.sh --purge removes the agent, its configuration and its state" \
    in_ct sh -c "'$dir/install.sh' --purge >/dev/null && [ ! -e /usr/bin/talvo-agent ] && [ ! -e /usr/lib/talvo-agent ] &&
                 [ ! -e /etc/talvo/agent.yaml ] && [ ! -e /var/lib/talvo ] && ! systemctl cat talvo-agent >/dev/null 2>&1"
  save_logs /var/log/mail.log
  shutdown_ct
}

# The RPM under systemd, as on an RPM-family host: rpm -i (scriptlets: user,
# directories, preset), a start, an upgrade (rpm -U) and an erase.
rpm_section() {
  local rpm_file=$1 n_before
  put "$rpm_file" /root/talvo-agent.rpm
  in_ct rpm --initdb 2>/dev/null || true
  check "rpm -i --nodeps talvo-agent.rpm (Debian's rpm knows no glibc or systemd package)" \
    in_ct rpm -i --nodeps /root/talvo-agent.rpm
  check "rpm put the units, binaries, libraries, sysusers and tmpfiles files where the units expect them" \
    in_ct sh -c "[ -x /usr/bin/talvo-agent ] && [ -f /usr/lib/systemd/system/talvo-agent.service ] &&
                 [ -x /usr/lib/talvo-agent/talvo-agent-actions ] && [ -x /usr/lib/talvo-agent/actions/postfix ] &&
                 [ -f /usr/lib/systemd/system/talvo-agent-actions.socket ] && systemctl cat talvo-agent-actions@x.service >/dev/null &&
                 [ -f /usr/lib/talvo-agent/libtalvo-glibc-compat.so.0 ] && [ -f /usr/lib/sysusers.d/talvo-agent.conf ] &&
                 [ -f /usr/lib/tmpfiles.d/talvo-agent.conf ] && [ \"\$(stat -c '%a %U %G' /var/lib/talvo)\" = '700 talvo talvo' ] &&
                 [ \"\$(stat -c '%a %U %G' /etc/talvo)\" = '750 root talvo' ] && rpm -V --nodeps talvo-agent"
  check "systemctl start talvo-agent (from the RPM)" ct_sh "systemctl start talvo-agent && systemctl is-active talvo-agent"
  n_before=$(events_count)
  send_mail 3 example.test
  wait_events $((n_before + 3)) 60 || true
  check "events arrive from the RPM's agent" test "$(events_count)" -ge $((n_before + 3))
  local pid_before
  pid_before=$(agent_main_pid)
  check "rpm -U --replacepkgs (an upgrade): restarted, configuration and buffer kept" \
    sh -c "nsenter -t $ct_pid -a rpm -U --replacepkgs --nodeps /root/talvo-agent.rpm &&
           [ \"\$(nsenter -t $ct_pid -a systemctl show -p MainPID --value talvo-agent)\" != '$pid_before' ] &&
           nsenter -t $ct_pid -a systemctl is-active talvo-agent && nsenter -t $ct_pid -a test -s /etc/talvo/agent.yaml &&
           nsenter -t $ct_pid -a test -e /var/lib/talvo/buffer/events.ndjson"
  check "rpm -e: unit stopped and gone, configuration and buffer kept" \
    in_ct sh -c "rpm -e talvo-agent && ! systemctl is-active -q talvo-agent && [ ! -e /usr/bin/talvo-agent ] &&
                 [ ! -e /usr/lib/talvo-agent ] && [ -s /etc/talvo/agent.yaml ] && [ -e /var/lib/talvo/buffer/events.ndjson ]"
}
