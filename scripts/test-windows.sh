#!/usr/bin/env bash
# Runs the Windows tests of out/windows/ (scripts/build-windows.sh) under Wine, in a fresh
# headless Wine prefix inside a scratch folder that is removed afterwards. Arguments go to ctest,
# e.g. scripts/test-windows.sh -R MessageWindow
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wine=/usr/lib/wine/wine64

case "${1:-}" in
  -h | --help)
    cat <<'USAGE'
usage: scripts/test-windows.sh [CTEST_ARGUMENT...]

Runs the Windows tests of out/windows (built by scripts/build-windows.sh) under Wine, in a fresh
headless prefix and beside a private PulseAudio server, both removed afterwards. The arguments
go to ctest as they are, e.g. -R MessageWindow; ctest judges them.
USAGE
    exit 0
    ;;
esac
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
pulse_pid=""
cleanup() {
  # Every Windows process of this prefix (its services outlive a killed server), then this
  # run's servers, started by this script.
  [ -z "$server_pid" ] || /usr/lib/wine/wineserver -k 2>/dev/null || true
  local pid
  for pid in "$server_pid" "$pulse_pid"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# A private PulseAudio with one null sink: Wine's audio driver finds it through PULSE_SERVER, so
# the Windows audio interfaces have a real endpoint, and tests record what reached it from
# "$TALVEN_TEST_PULSE_SINK.monitor".
pulse_dir="$scratch/pulse"
mkdir -p "$pulse_dir"
export PULSE_RUNTIME_PATH="$pulse_dir" PULSE_SERVER="unix:$pulse_dir/native"
export PULSE_CLIENTCONFIG="$pulse_dir/client.conf" TALVEN_TEST_PULSE_SINK=talven_test
echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
  -L "module-null-sink sink_name=$TALVEN_TEST_PULSE_SINK rate=48000 channels=2" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native" \
  >"$pulse_dir/pulseaudio.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "the private PulseAudio did not start:" >&2
  cat "$pulse_dir/pulseaudio.log" >&2
  exit 1
fi

# A server of this prefix kept alive for the whole run: the first program starts in about 1.5 s,
# later ones in about 0.1 s.
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -f -p &
server_pid=$!
"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

cd "$root/out/windows"
ctest --output-on-failure --timeout 240 "$@"
