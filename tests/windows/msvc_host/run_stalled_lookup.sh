#!/usr/bin/env bash
# Runs run_host.sh HOST.exe --stalled-lookup in a network and mount namespace of its own, whose
# resolver (a silent one on its loopback) never answers: name lookups hang for the resolver's
# time limit there, and nowhere else. Wine's server makes the sockets of its programs, so the
# namespace gets a Wine prefix and server of its own. Needs root (unshare) and ip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 HOST.exe" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-stalled-lookup.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:6 attempts:1\n' >"$work/resolv.conf"
cat >"$work/silent_dns.py" <<'PY'
import socket, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
udp.settimeout(0.5)
deadline = time.time() + 120
while time.time() < deadline:
    try:
        udp.recvfrom(4096)  # never answered
    except socket.timeout:
        pass
PY
exec unshare --net --mount bash -c '
  set -euo pipefail
  ip link set lo up
  mount --bind "$1/resolv.conf" /etc/resolv.conf
  python3 "$1/silent_dns.py" &
  dns=$!
  export WINEPREFIX="$1/prefix"
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -f -p &
  server=$!
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wine64 reg add "HKCU\Software\Wine\Drivers" /v Graphics /d null /f \
    >/dev/null 2>&1
  status=0
  bash "$2/run_host.sh" "$3" --stalled-lookup || status=$?
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$dns" "$server" 2>/dev/null || true
  wait "$dns" "$server" 2>/dev/null || true
  exit "$status"' stalled-lookup "$work" "$here" "$1"
