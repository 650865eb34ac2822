#!/usr/bin/env bash
# The demo in one command: installs the packages it builds and runs with, builds talven-chat,
# starts the model and speech simulators and the stop endpoint on loopback (TLS with a throwaway
# CA), and runs talven-chat against them.
#
# On a terminal the chat is interactive (/help lists the commands). Without one it runs the
# scripted session: a typed round, a voice round, an answer interrupted by the model's stop
# signal, an MP3 cue and an idle close, then a latency table; it exits 0 only when every step did
# what it should.
#
# Speech plays through PulseAudio when a server answers; otherwise it is recorded to
# out/demo/talven-chat-speech.wav. Arguments are passed to talven-chat (see --help there).
#
#   TALVEN_DEMO_BUILD_DIR   build directory (default out/demo)
#
# `demo.sh windows [ARGS...]` runs the Windows build instead: scripts/build-windows.sh builds
# talven-chat.exe, which runs under Wine in a fresh prefix against the same services. When
# pulseaudio is installed a private server with a null sink is started for the run, so that the
# Windows audio interfaces have a device; otherwise speech is recorded through the virtual device.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# talven-chat's options (talven-chat --help): those that take a value, then the switches.
chat_value_options=(--model --model-host --model-port --model-path --auth-token --tts-host
                    --tts-appid --tts-token --tts-voice --ca-file --stop-url --rtc-app-id --room
                    --uid --vek-id --language --record-wav --cue --log --work-dir --bot-voice)
chat_switches=(--tls --script)
usage() {
  cat <<USAGE
usage: scripts/demo.sh [windows] [TALVEN_CHAT_OPTION...]

Installs the packages the demo needs to build and run (scripts/install-deps.sh demo), builds
talven-chat in \${TALVEN_DEMO_BUILD_DIR:-out/demo}, starts the model and speech simulators and the
stop endpoint on loopback and runs talven-chat against them: interactive on a terminal, else the
scripted session. 'windows' runs the Windows build under Wine instead.

talven-chat options (described by talven-chat --help):
USAGE
  echo "${chat_value_options[*]/%/ VALUE} ${chat_switches[*]}" | fold -s -w 94 |
    sed -e 's/ *$//' -e 's/^/  /'
}
args=("$@")
[ "${args[0]:-}" != windows ] || args=("${args[@]:1}")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg=${args[i]}
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    usage
    exit 0
  elif [[ " ${chat_value_options[*]} " == *" $arg "* ]]; then
    if ((i + 1 >= ${#args[@]})); then
      echo "$arg needs a value" >&2
      usage >&2
      exit 2
    fi
    i=$((i + 1))
  elif [[ " ${chat_switches[*]} " != *" $arg "* ]]; then
    echo "unknown argument: $arg" >&2
    usage >&2
    exit 2
  fi
done

scripts/install-deps.sh demo

if [ "${1:-}" = windows ]; then
  shift
  exec tools/talven-chat/demo_windows.sh "$@"
fi

build=${TALVEN_DEMO_BUILD_DIR:-out/demo}
echo "=== building talven-chat in $build ==="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_BUILD_TESTS=OFF \
  -DTALVEN_BUILD_TOOLS=ON >/dev/null
ninja -C "$build" talven-chat

wrapper=(tools/talven-chat/with_services.sh)
if pactl info >/dev/null 2>&1; then
  echo "=== speech plays through the PulseAudio server ==="
else
  export TALVEN_AUDIO_BACKEND=virtual
  export TALVEN_VIRTUAL_AUDIO_FORMAT=48000:1:s16
  export TALVEN_VIRTUAL_AUDIO_WAV="$root/$build/talven-chat-speech.wav"
  echo "=== no PulseAudio server answers: speech is recorded to $TALVEN_VIRTUAL_AUDIO_WAV ==="
fi

chat=("$build/tools/talven-chat/talven-chat")
if [ -t 0 ] && [ -t 1 ]; then
  echo "=== talven-chat (interactive; /help for commands, /quit to leave) ==="
else
  echo "=== talven-chat, scripted session ==="
  wrapper+=(--expect-stop)
  chat+=(--script)
fi
"${wrapper[@]}" "${chat[@]}" "$@"
