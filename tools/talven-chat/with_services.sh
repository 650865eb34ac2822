#!/usr/bin/env bash
# Starts the loopback dev services (model simulator over TLS, speech simulator speaking with
# espeak-ng over TLS, the stop endpoint) with a throwaway CA, makes an MP3 cue, and runs
# talven-chat against them:
#
#   with_services.sh [--virtual-audio] [--expect-stop] TALVEN_CHAT [ARGS...]
#
#   --virtual-audio  render to the virtual device, recorded to a WAV in the scratch directory
#                    (unless TALVEN_VIRTUAL_AUDIO_WAV names one)
#   --expect-stop    fail unless the voice chat was stopped through the stop endpoint
#   --bot-voice      speak one answer for the bot now (espeak-ng) and have talven-chat feed that
#                    recording to the room, for a talven-chat that cannot run espeak-ng itself
#                    (the Windows build under Wine)
#
# Every process started here is stopped on exit; the services also leave by themselves when
# this script dies (they watch a pipe that only this script holds open).
set -euo pipefail
root=${TALVEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
services="$root/tools/devservices"

virtual_audio=0
expect_stop=0
bot_voice=0
while [ $# -gt 0 ]; do
  case "$1" in
    --virtual-audio) virtual_audio=1; shift ;;
    --expect-stop) expect_stop=1; shift ;;
    --bot-voice) bot_voice=1; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || {
  echo "usage: $0 [--virtual-audio] [--expect-stop] [--bot-voice] TALVEN_CHAT [ARGS...]" >&2
  exit 2
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/talven-chat.XXXXXX")
# shellcheck source-path=SCRIPTDIR source=../devservices/services.bash
. "$services/services.bash"
cleanup() {
  local status=$?
  services_stop
  if [ -n "${TALVEN_CHAT_KEEP:-}" ]; then
    echo "kept $dir" >&2
  else
    # A child that was still writing when the removal began can leave a file behind: once more.
    rm -rf "$dir" 2>/dev/null || { sleep 0.5; rm -rf "$dir" || true; }
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

services_begin "$dir"
speech_key="demo-speech-key-$$"
services_start model model_service.py --cert "$dir/pki/server.pem" --key "$dir/pki/server.key"
services_start speech tts_service.py --voice espeak --require-key "$speech_key" \
  --cert "$dir/pki/server.pem" --key "$dir/pki/server.key"
services_start stop http_peer.py --reply '{"code":0,"message":"stopped"}'
model_port=$(services_port model)
speech_port=$(services_port speech)
stop_port=$(services_port stop)

# The cue: a spoken chime made now, encoded by lame.
HOME="$dir/home" espeak-ng -v en -w "$dir/cue.wav" "Quest complete." 2>/dev/null
lame --quiet "$dir/cue.wav" "$dir/cue.mp3"
chat_args=(--cue "$dir/cue.mp3" --work-dir "$dir" --log "$dir/talven.log")
if [ "$bot_voice" = 1 ]; then
  HOME="$dir/home" espeak-ng -v en -w "$dir/bot.wav" \
    "The boss waits at the top of the tower. Bring a shield and watch for his fire." 2>/dev/null
  chat_args+=(--bot-voice "$dir/bot.wav")
fi

export TALVEN_CHAT_MODEL_URL="wss://127.0.0.1:$model_port/ws"
export TALVEN_CHAT_AUTH_TOKEN="demo-session-$$"
export TALVEN_CHAT_TTS_ACCESS_TOKEN="$speech_key"
export TALVEN_CHAT_STOP_URL="http://127.0.0.1:$stop_port/voice/stop"
export TALVEN_TTS_HOST="localhost:$speech_port"
export TALVEN_CA_FILE="$dir/pki/ca.pem"
if [ "$virtual_audio" = 1 ]; then
  export TALVEN_AUDIO_BACKEND=virtual
  export TALVEN_VIRTUAL_AUDIO_FORMAT="${TALVEN_VIRTUAL_AUDIO_FORMAT:-48000:1:s16}"
  export TALVEN_VIRTUAL_AUDIO_WAV="${TALVEN_VIRTUAL_AUDIO_WAV:-$dir/speech.wav}"
fi
echo "services: model wss://127.0.0.1:$model_port/ws, speech localhost:$speech_port," \
  "stop endpoint 127.0.0.1:$stop_port (throwaway CA in $dir/pki)"

status=0
"$@" "${chat_args[@]}" 9>&- || status=$?

stops=$(grep -c '"path": "/voice/stop"' "$dir/stop.out" || true)
echo "stop endpoint: $stops request(s)"
if [ "$expect_stop" = 1 ] && [ "$stops" -lt 1 ]; then
  echo "FAILED: the voice chat was never stopped through the stop endpoint" >&2
  status=1
fi
if [ "$status" != 0 ] && [ -f "$dir/talven.log" ]; then
  echo "--- last lines of the library log ---" >&2
  tail -n 60 "$dir/talven.log" >&2
fi
exit "$status"
