#!/usr/bin/env bash
# Runs the Microsoft-ABI host under Wine (in the prefix scripts/test-windows.sh prepared).
#
#   run_host.sh HOST.exe [ARGS]        against the loopback model and speech services and the
#                                      stop endpoint started here; the speech is recorded from
#                                      the test sink's monitor ($TALVEN_TEST_PULSE_SINK) and must
#                                      not be silent unless ARGS say the host speaks nothing
#                                      (--throwing-callbacks, --reload-cycles, --stalled-lookup)
#   run_host.sh HOST.exe --slots-only  every slot once; no services
#
# Wine gives a Windows program no handle on a Unix child, so the services start here and the host
# learns their ports from the environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
services="$root/tools/devservices"
wine=${TALVEN_WINE:-/usr/lib/wine/wine64}
[ $# -ge 1 ] || { echo "usage: $0 HOST.exe [--slots-only]" >&2; exit 2; }
host=$1
shift
# No debugger for a crash: it would keep the run waiting.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"

# A program that crashes under Wine can still exit with 0: only the host's own last line counts.
run_host() {
  local output status=0
  output=$(mktemp)
  # To a file, not a pipe: the debugger Wine starts for a crash would hold a pipe open.
  "$wine" "$host" "$@" >"$output" 2>&1 9>&- || status=$?
  cat "$output"
  if ! grep -q '^msvc host: passed' "$output"; then
    echo "FAIL the host did not finish its checks (exit status $status)" >&2
    status=1
  fi
  rm -f "$output"
  return "$status"
}

if [ "${1:-}" = "--slots-only" ]; then
  run_host --slots-only
  exit
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/talven-msvc-host.XXXXXX")
pids=()
recorder=""
cleanup() {
  local pid
  for pid in "${pids[@]}" $recorder; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $recorder; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

"$services/make_test_ca.sh" "$dir/pki" >/dev/null
mkfifo "$dir/watch"
exec 9<>"$dir/watch"
start() {
  local name=$1
  shift
  TALVEN_DEVSERVICE_WATCH_STDIN=1 /usr/bin/python3 "$services/$1" "${@:2}" \
    <"$dir/watch" >"$dir/$name.out" 2>"$dir/$name.err" 9>&- &
  pids+=($!)
}
port() {
  local line=""
  for _ in $(seq 200); do
    line=$(head -n 1 "$dir/$1.out" 2>/dev/null || true)
    case "$line" in PORT\ *) echo "${line#PORT }"; return 0 ;; esac
    sleep 0.1
  done
  echo "$1 service did not start:" >&2
  cat "$dir/$1.err" >&2
  return 1
}

speech_key="msvc-speech-key-$$"
start model model_service.py --cert "$dir/pki/server.pem" --key "$dir/pki/server.key"
start speech tts_service.py --voice tone --require-key "$speech_key" \
  --cert "$dir/pki/server.pem" --key "$dir/pki/server.key"
start stop http_peer.py --reply '{"code":0,"message":"stopped"}'
export TALVEN_MSVC_HOST_STOP_URL
TALVEN_MSVC_HOST_STOP_URL="http://127.0.0.1:$(port stop)/stop"
export TALVEN_MSVC_HOST_MODEL_PORT
TALVEN_MSVC_HOST_MODEL_PORT=$(port model)
export TALVEN_MSVC_HOST_SPEECH_KEY=$speech_key
export TALVEN_TTS_HOST="localhost:$(port speech)"
# Wine's drive Z: is the Unix root.
export TALVEN_CA_FILE="Z:${dir//\//\\}\\pki\\ca.pem"

audio=""
speaks=1
case " $* " in
  *" --throwing-callbacks "* | *" --reload-cycles "* | *" --stalled-lookup "*) speaks=0 ;;
esac
if [ "$speaks" -eq 1 ] && [ -n "${TALVEN_TEST_PULSE_SINK:-}" ]; then
  audio="$dir/speech.raw"
  parec --latency-msec=20 -d "$TALVEN_TEST_PULSE_SINK.monitor" --format=s16le --rate=48000 \
    --channels=1 >"$audio" &
  recorder=$!
fi

status=0
run_host "$@" || status=$?

if [ -n "$recorder" ]; then
  sleep 0.3  # the tail of the speech still in the sink's buffers
  kill -TERM "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  recorder=""
  peak=$(python3 -c '
import array, sys
samples = array.array("h", open(sys.argv[1], "rb").read()[: (1 << 26) & ~1])
print(max((abs(s) for s in samples), default=0), len(samples))' "$audio")
  echo "speech on the sink monitor: peak ${peak% *} over ${peak#* } samples (48 kHz)"
  if [ "${peak% *}" -lt 1000 ]; then
    echo "FAIL the speech did not reach the sink (silent monitor recording)" >&2
    status=1
  fi
elif [ "$speaks" -eq 1 ]; then
  echo "no test sink (TALVEN_TEST_PULSE_SINK unset): the speech audio was not checked"
fi
exit "$status"
