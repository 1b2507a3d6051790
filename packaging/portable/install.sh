#!/bin/sh
# Installs talvo-agent from this unpacked tarball as the Debian package does:
# the agent and its libraries, the systemd unit (enabled, not started: it needs
# /etc/talvo/agent.yaml first), the system user talvo (member of adm) and the
# directories /var/lib/talvo and /etc/talvo, the man page and the examples;
# and the action helper with its socket unit, which `talvo-agent actions
# enable` turns on.
#
#   sudo ./install.sh                 install, or upgrade (a running agent is restarted)
#   sudo ./install.sh --uninstall     remove the files; keep /etc/talvo/agent.yaml and /var/lib/talvo
#   sudo ./install.sh --purge         remove everything, the configuration and the buffer too
#   ./install.sh --destdir DIR        only copy the files under DIR (for building packages)
#
# Running it again is harmless. Everything is checked before anything is changed: without root,
# without systemd, or where a package manager installed talvo-agent, it says why and changes nothing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
mode=install
destdir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) mode=uninstall ;;
    --purge) mode=purge ;;
    --destdir) [ $# -ge 2 ] || { echo "install.sh: --destdir needs a directory" >&2; exit 2; }; destdir=$2; mode=files; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown option $1 (--help lists them)" >&2; exit 2 ;;
  esac
  shift
done

die() { echo "install.sh: $*; nothing was changed" >&2; exit 1; }

unitdir=/usr/lib/systemd/system
if [ "$mode" != files ]; then
  [ "$(id -u)" -eq 0 ] || die "must run as root (sudo \"$0\")"
  [ -d /run/systemd/system ] || die "this host is not running systemd (no /run/systemd/system); the agent is a systemd service"
  for tool in systemctl systemd-sysusers systemd-tmpfiles install; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing"
  done
  if command -v dpkg-query >/dev/null 2>&1 && dpkg-query -W -f='${Status}' talvo-agent 2>/dev/null | grep -q 'ok installed'; then
    die "the Debian package talvo-agent is installed; upgrade or remove it with apt"
  fi
  if command -v rpm >/dev/null 2>&1 && rpm -q talvo-agent >/dev/null 2>&1; then
    die "the RPM talvo-agent is installed; upgrade or remove it with dnf"
  fi
  # Debian without merged /usr reads units from /lib too; /usr/lib is read everywhere.
  [ -d "$unitdir" ] || unitdir=/lib/systemd/system
fi

files() {  # files ROOT: the files of the installation under ROOT
  r=$1
  install -d -m 0755 "$r/usr/bin" "$r/usr/lib/talvo-agent" "$r$unitdir" "$r/usr/lib/sysusers.d" \
    "$r/usr/lib/tmpfiles.d" "$r/usr/share/man/man8" "$r/usr/share/doc/talvo-agent/examples" \
    "$r/usr/share/doc/talvo-agent/grafana" "$r/usr/lib/talvo-agent/actions" \
    "$r/usr/share/doc/talvo-agent/examples/actions"
  for lib in "$here"/lib/talvo-agent/*.so*; do
    install -m 0644 "$lib" "$r/usr/lib/talvo-agent/"
  done
  for f in "$here"/lib/talvo-agent/actions/*; do
    install -m 0755 "$f" "$r/usr/lib/talvo-agent/actions/"
  done
  install -m 0755 "$here/lib/talvo-agent/talvo-agent-actions" "$r/usr/lib/talvo-agent/.talvo-agent-actions.new"
  mv -f "$r/usr/lib/talvo-agent/.talvo-agent-actions.new" "$r/usr/lib/talvo-agent/talvo-agent-actions"
  # The binary last, under another name first: a running agent keeps its file, and a new one
  # never starts with half of its libraries.
  install -m 0755 "$here/bin/talvo-agent" "$r/usr/bin/.talvo-agent.new"
  mv -f "$r/usr/bin/.talvo-agent.new" "$r/usr/bin/talvo-agent"
  install -m 0644 "$here/systemd/talvo-agent.service" "$r$unitdir/talvo-agent.service"
  install -m 0644 "$here/systemd/talvo-agent-actions.socket" "$r$unitdir/talvo-agent-actions.socket"
  install -m 0644 "$here/systemd/talvo-agent-actions@.service" "$r$unitdir/talvo-agent-actions@.service"
  install -m 0644 "$here/systemd/talvo-agent.sysusers" "$r/usr/lib/sysusers.d/talvo-agent.conf"
  install -m 0644 "$here/systemd/talvo-agent.tmpfiles" "$r/usr/lib/tmpfiles.d/talvo-agent.conf"
  install -m 0644 "$here/share/man/man8/talvo-agent.8.gz" "$r/usr/share/man/man8/talvo-agent.8.gz"
  for f in "$here"/share/doc/talvo-agent/examples/*.yaml; do
    install -m 0644 "$f" "$r/usr/share/doc/talvo-agent/examples/"
  done
  for f in "$here"/share/doc/talvo-agent/examples/actions/*; do
    install -m 0644 "$f" "$r/usr/share/doc/talvo-agent/examples/actions/"
  done
  install -m 0644 "$here/share/doc/talvo-agent/grafana/talvo-agent-dashboard.json" "$r/usr/share/doc/talvo-agent/grafana/"
  install -m 0644 "$here/README" "$r/usr/share/doc/talvo-agent/README"
}

remove_files() {
  rm -f /usr/bin/talvo-agent "$unitdir/talvo-agent.service" "$unitdir/talvo-agent-actions.socket" \
    "$unitdir/talvo-agent-actions@.service" /usr/lib/sysusers.d/talvo-agent.conf \
    /usr/lib/tmpfiles.d/talvo-agent.conf /usr/share/man/man8/talvo-agent.8.gz
  rm -rf /usr/lib/talvo-agent /usr/share/doc/talvo-agent
}

case "$mode" in
  files)
    files "$destdir"
    ;;
  install)
    was_active=0
    systemctl is-active --quiet talvo-agent 2>/dev/null && was_active=1
    socket_active=0
    systemctl is-active --quiet talvo-agent-actions.socket 2>/dev/null && socket_active=1
    files ""
    # The user before its directories, as the Debian package does.
    systemd-sysusers /usr/lib/sysusers.d/talvo-agent.conf
    systemd-tmpfiles --create /usr/lib/tmpfiles.d/talvo-agent.conf
    systemctl daemon-reload
    systemctl enable talvo-agent.service
    # The helper's socket is left to `talvo-agent actions enable`; an upgrade restarts it.
    [ "$socket_active" = 0 ] || systemctl restart talvo-agent-actions.socket
    if [ "$was_active" = 1 ]; then
      systemctl restart talvo-agent.service
      echo "install.sh: talvo-agent upgraded and restarted"
    else
      echo "install.sh: talvo-agent installed; the unit is enabled and starts once /etc/talvo/agent.yaml exists:"
      echo "  sudo talvo-agent register && sudo systemctl start talvo-agent"
    fi
    ;;
  uninstall|purge)
    systemctl disable --now talvo-agent.service 2>/dev/null || true
    systemctl disable --now talvo-agent-actions.socket 2>/dev/null || true
    remove_files
    systemctl daemon-reload
    if [ "$mode" = purge ]; then
      rm -rf /var/lib/talvo
      rm -f /etc/talvo/agent.yaml /etc/talvo/agent.yaml.tmp
      rmdir /etc/talvo 2>/dev/null || true
      echo "install.sh: talvo-agent, its configuration and its state removed (the user talvo stays: userdel talvo removes it)"
    else
      echo "install.sh: talvo-agent removed; /etc/talvo/agent.yaml and /var/lib/talvo are kept (--purge removes them)"
    fi
    ;;
esac
