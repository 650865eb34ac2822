#!/usr/bin/env bash
# The demo's Windows half (scripts/demo.sh windows): builds with scripts/build-windows.sh, makes a
# fresh headless Wine prefix and, when pulseaudio is installed, a private PulseAudio server with a
# null sink, then runs talven-chat.exe against the loopback services of with_services.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
wine=/usr/lib/wine/wine64

echo "=== building for Windows (scripts/build-windows.sh) ==="
scripts/build-windows.sh

scratch=$(mktemp -d /tmp/talven-demo-wine.XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
export XDG_CACHE_HOME="$scratch/cache" GST_REGISTRY="$scratch/gst-registry.bin"
export HOME="$scratch/home"
mkdir -p "$HOME" "$XDG_CACHE_HOME"
unset DISPLAY WAYLAND_DISPLAY

server_pid=""
pulse_pid=""
parec_pid=""
cleanup() {
  local status=$?
  # What this script started, by its id.
  [ -z "$parec_pid" ] || kill "$parec_pid" 2>/dev/null || true
  [ -z "$parec_pid" ] || wait "$parec_pid" 2>/dev/null || true
  [ -z "$pulse_pid" ] || kill "$pulse_pid" 2>/dev/null || true
  [ -z "$pulse_pid" ] || wait "$pulse_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    # The prefix's own server ends the processes of this prefix (services, devices) with it.
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if command -v pulseaudio >/dev/null; then
  pulse="$scratch/pulse"
  mkdir -p "$pulse"
  export PULSE_RUNTIME_PATH="$pulse" PULSE_SERVER="unix:$pulse/native"
  export PULSE_CLIENTCONFIG="$pulse/client.conf"
  echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
    -L 'module-null-sink sink_name=talven_demo rate=48000 channels=2' \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
    >"$scratch/pulse.log" 2>&1 &
  pulse_pid=$!
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if pactl info >/dev/null 2>&1; then
    echo "=== speech plays to a private PulseAudio null sink (talven_demo) through Wine ==="
  else
    echo "=== the private PulseAudio server did not start; see $scratch/pulse.log ===" >&2
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
    pulse_pid=""
    unset PULSE_SERVER
  fi
fi
if [ -z "$pulse_pid" ]; then
  export TALVEN_AUDIO_BACKEND=virtual TALVEN_VIRTUAL_AUDIO_FORMAT=48000:1:s16
  export TALVEN_VIRTUAL_AUDIO_WAV="$root/out/windows/talven-chat-speech.wav"
  echo "=== no PulseAudio: speech is recorded to $TALVEN_VIRTUAL_AUDIO_WAV ==="
fi

mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -f -p &
server_pid=$!
"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

wrapper=(tools/talven-chat/with_services.sh --bot-voice)
chat=("$wine" "$root/out/windows/bin/talven-chat.exe")
if [ -t 0 ] && [ -t 1 ]; then
  echo "=== talven-chat.exe under Wine (interactive; /help for commands, /quit to leave) ==="
else
  echo "=== talven-chat.exe under Wine, scripted session ==="
  wrapper+=(--expect-stop)
  chat+=(--script)
fi
if [ -n "$pulse_pid" ]; then
  # What reaches the sink, to show that the speech really went out through Wine's audio.
  parec --latency-msec=20 -d talven_demo.monitor --format=s16le --rate=48000 --channels=2 \
    >"$scratch/sink.raw" 2>/dev/null &
  parec_pid=$!
fi
status=0
"${wrapper[@]}" "${chat[@]}" "$@" || status=$?
if [ -n "$parec_pid" ]; then
  kill "$parec_pid" 2>/dev/null || true
  wait "$parec_pid" 2>/dev/null || true
  parec_pid=""
  python3 - "$scratch/sink.raw" <<'PY'
import array, math, sys
data = open(sys.argv[1], "rb").read()
samples = array.array("h", data[: len(data) // 2 * 2])
block = 960  # 10 ms of 48 kHz stereo
loud = sum(1 for i in range(0, len(samples) - block + 1, block)
           if math.sqrt(sum(x * x for x in samples[i:i + block]) / block) > 327)
print(f"PulseAudio sink: {len(samples) / 96000:.1f} s recorded, {loud / 100:.1f} s of it sound")
PY
fi
exit "$status"
