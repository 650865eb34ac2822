#!/usr/bin/env bash
# The loopback services for a host of your own, on fixed ports, in the foreground until Ctrl-C:
# the model simulator (TLS), the speech simulator (TLS, espeak-ng speech) and the stop endpoint,
# with a throwaway CA made for the run. Prints what the host passes to the library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: scripts/services.sh [--model-port N] [--speech-port N] [--stop-port N] [--plain-model]

Starts on 127.0.0.1, in the foreground until Ctrl-C (which stops them all):
  the model simulator      wss://127.0.0.1:8765/ws    (--model-port; ws:// with --plain-model)
  the speech simulator     wss://localhost:8443       (--speech-port), speaks with espeak-ng
  the stop endpoint        http://127.0.0.1:8766/voice/stop   (--stop-port)
The TLS certificates come from a throwaway CA made for the run, out/services/ca.pem: the library
trusts it when TALVEN_CA_FILE names it. Prints what to pass once everything listens.
USAGE
}

model_port=8765
speech_port=8443
stop_port=8766
model_tls=1
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --model-port | --speech-port | --stop-port)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ] || [ "$2" -gt 65535 ]; then
        echo "$1 needs a port number" >&2
        usage >&2
        exit 2
      fi
      case "$1" in
        --model-port) model_port=$2 ;;
        --speech-port) speech_port=$2 ;;
        --stop-port) stop_port=$2 ;;
      esac
      shift 2
      ;;
    --plain-model) model_tls=0; shift ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "$model_port" = "$speech_port" ] || [ "$model_port" = "$stop_port" ] ||
  [ "$speech_port" = "$stop_port" ]; then
  echo "the three ports must differ" >&2
  exit 2
fi
# Before anything is made: a second run would replace the CA of the first one's services.
for port in "$model_port" "$speech_port" "$stop_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use (are the services running already?)" >&2
    exit 1
  fi
done

dir="$root/out/services"
# Another run from this tree on other ports would replace the CA its hosts trust: one at a time.
mkdir -p "$root/out"
exec 8>>"$root/out/services.lock"
if ! flock -n 8; then
  echo "scripts/services.sh runs already from this tree ($dir is in use): stop it first" >&2
  exit 1
fi
rm -rf "$dir"
mkdir -p "$dir"
# shellcheck source-path=SCRIPTDIR source=../tools/devservices/services.bash
. "$root/tools/devservices/services.bash"
trap 'services_stop' EXIT
trap 'echo "stopping the services"; exit 0' INT TERM

services_begin "$dir"
cp "$dir/pki/ca.pem" "$dir/ca.pem"
tls=(--cert "$dir/pki/server.pem" --key "$dir/pki/server.key")
model_tls_args=()
[ "$model_tls" = 1 ] && model_tls_args=("${tls[@]}")
services_start model model_service.py --port "$model_port" "${model_tls_args[@]}"
services_start speech tts_service.py --port "$speech_port" --voice espeak "${tls[@]}"
services_start stop http_peer.py --port "$stop_port" --reply '{"code":0,"message":"stopped"}'
services_port model >/dev/null
services_port speech >/dev/null
services_port stop >/dev/null

if [ "$model_tls" = 1 ]; then model_url=wss; use_ssl=true; else model_url=ws; use_ssl=false; fi
cat <<READY
model service   $model_url://127.0.0.1:$model_port/ws
                InitializeLLM("127.0.0.1", $model_port, "/ws", auth_token: any, use_ssl: $use_ssl)
speech service  wss://localhost:$speech_port (always TLS)
                TALVEN_TTS_HOST=localhost:$speech_port
                InitializeTTS(appid: any, access_token: any, voice_type: any)
stop endpoint   http://127.0.0.1:$stop_port/voice/stop (RTCConfig's stop_voice_chat_url)
trusted CA      TALVEN_CA_FILE=$dir/ca.pem
ready; Ctrl-C stops the services
READY
# Runs until Ctrl-C, or until a service ends by itself (which is a fault worth seeing).
set +e
wait -n "${services_pids[@]}"
status=$?
echo "a service ended by itself (status $status):" >&2
for name in model speech stop; do
  [ -s "$dir/$name.err" ] && { echo "--- $name ---" >&2; tail -n 20 "$dir/$name.err" >&2; }
done
exit 1
