#!/usr/bin/env bash
# Runs a Windows test executable under the emulator with TLS peers on loopback: a WebSocket echo
# peer and an HTTP peer, both presenting a certificate of a throwaway CA. Wine starts Linux
# programs but gives the test no handle or output of them, so the peers start here and their
# ports reach the test in the environment:
#   TALVEN_TEST_CA_FILE     the CA's PEM file (as a Windows path)
#   TALVEN_TEST_WSS_PORT    the WebSocket peer
#   TALVEN_TEST_HTTPS_PORT  the HTTP peer
# usage: run_with_tls_peers.sh EMULATOR TEST_EXE SOURCE_DIR [test arguments...]
set -euo pipefail
emulator=$1 exe=$2 source_dir=$3
shift 3
devservices="$source_dir/tools/devservices"

work=$(mktemp -d /tmp/talven-tls-peers.XXXXXX)
peer_pids=()
cleanup() {
  # Only the peers started here, one by one.
  for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peer_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$devservices/make_test_ca.sh" "$work/pki"

# start_peer NAME SCRIPT: starts the peer and sets peer_port once it listens.
peer_port=""
start_peer() {
  local name=$1 script=$2
  /usr/bin/python3 "$devservices/$script" --cert "$work/pki/server.pem" \
    --key "$work/pki/server.key" >"$work/$name.out" 2>"$work/$name.err" &
  peer_pids+=($!)
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/$name.out" | head -n1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "$script did not start:" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
  peer_port=$port
}

start_peer wss ws_peer.py
wss_port=$peer_port
start_peer https http_peer.py
https_port=$peer_port
export TALVEN_TEST_CA_FILE="Z:$work/pki/ca.pem"
export TALVEN_TEST_WSS_PORT=$wss_port TALVEN_TEST_HTTPS_PORT=$https_port
status=0
"$emulator" "$exe" "$@" || status=$?
exit "$status"
