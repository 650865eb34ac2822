#!/usr/bin/env bash
# Runs the Windows tests of out/windows/ (scripts/build-windows.sh) under Wine, in a fresh
# headless Wine prefix inside a scratch folder that is removed afterwards. Arguments go to ctest,
# e.g. scripts/test-windows.sh -R MessageWindow
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wine=/usr/lib/wine/wine64
[ -d "$root/out/windows" ] || { echo "build first: scripts/build-windows.sh" >&2; exit 2; }

scratch=$(mktemp -d /tmp/talven-wine.XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
# No menu entries in the home folder, no offers to install Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
export XDG_CACHE_HOME="$scratch/cache" GST_REGISTRY="$scratch/gst-registry.bin"
export HOME="$scratch/home"
# Scratch folders of the tests, shared with the Linux peers they start: a Linux path both can use.
export TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY

server_pid=""
cleanup() {
  # This prefix's server only, started by this script.
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A server of this prefix kept alive for the whole run: the first program starts in about 1.5 s,
# later ones in about 0.1 s.
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -f -p &
server_pid=$!
"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

cd "$root/out/windows"
ctest --output-on-failure --timeout 300 "$@"
