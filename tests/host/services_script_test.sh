#!/usr/bin/env bash
# scripts/services.sh as a user runs it, in a scratch tree whose scripts/ and tools/ are the
# source tree's, on free ports (not the fixed ones the README check uses):
# - a second run from the same tree, on other ports, is refused and leaves the first run's CA;
# - a second run on the same ports is refused as "in use";
# - Ctrl-C (SIGINT to the group) and SIGKILL of the script each stop every service, ports freed.
#
#   services_script_test.sh <source dir>
set -uo pipefail
source=$1

tree=$(mktemp -d "${TMPDIR:-/tmp}/talven-services.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  rm -rf "$tree"
}
trap cleanup EXIT
ln -s "$source/scripts" "$tree/scripts"
ln -s "$source/tools" "$tree/tools"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Three ports nothing listens on (the kernel's choice, released at once).
free_ports() {
  /usr/bin/python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))'
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start NAME PORT PORT PORT: runs the services in a process group of their own, as a terminal's
# foreground job is; waits for "ready".
start() {
  local name=$1
  (cd "$tree" && exec setsid scripts/services.sh --model-port "$2" --speech-port "$3" \
    --stop-port "$4" >"$tree/$name.log" 2>&1 </dev/null) &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    grep -q '^ready' "$tree/$name.log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name did not get ready: $(cat "$tree/$name.log")"
  return 1
}

# stopped PID PORT...: the script and everything it started are gone and the ports are free.
stopped() {
  local pid=$1 port
  shift
  for _ in $(seq 100); do
    # Live members of the script's process group, the script included (zombies do not count).
    if [ -z "$(ps -e -o pgid=,stat= | awk -v g="$pid" '$1 == g && $2 !~ /^Z/')" ]; then
      for port in "$@"; do listening "$port" && return 1; done
      return 0
    fi
    sleep 0.1
  done
  return 1
}

read -r -a ports <<<"$(free_ports)"
if start first "${ports[@]}"; then
  first=$pid
  ca=$(sha256sum <"$tree/out/services/ca.pem")

  read -r -a other <<<"$(free_ports)"
  # Bounded: a run that is not refused would serve until Ctrl-C.
  (cd "$tree" && timeout -s INT 20 scripts/services.sh --model-port "${other[0]}" \
    --speech-port "${other[1]}" --stop-port "${other[2]}" >"$tree/second.log" 2>&1 </dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "second run on other ports: status $status, not 1"
  grep -q 'runs already from this tree' "$tree/second.log" ||
    fail "second run on other ports: $(cat "$tree/second.log")"
  [ "$(sha256sum <"$tree/out/services/ca.pem")" = "$ca" ] ||
    fail "second run on other ports replaced the first run's CA"
  for port in "${other[@]}"; do listening "$port" && fail "second run left port $port open"; done

  (cd "$tree" && timeout -s INT 20 scripts/services.sh --model-port "${ports[0]}" \
    --speech-port "${ports[1]}" --stop-port "${ports[2]}" >"$tree/same.log" 2>&1 </dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "second run on the same ports: status $status, not 1"
  grep -q "port ${ports[0]} is in use" "$tree/same.log" ||
    fail "second run on the same ports: $(cat "$tree/same.log")"

  kill -INT -- "-$first"
  stopped "$first" "${ports[@]}" || fail "Ctrl-C left the services running"
  wait "$first"
  status=$?
  [ "$status" -eq 0 ] || fail "Ctrl-C: status $status, not 0"
fi

if start killed "${ports[@]}"; then
  killed=$pid
  # Only the script dies; its services notice that it is gone.
  kill -KILL "$killed"
  stopped "$killed" "${ports[@]}" || fail "SIGKILL of the script left its services running"
fi

[ "$failures" -eq 0 ] || exit 1
echo ok
