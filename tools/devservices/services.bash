# The loopback services around one run, for bash scripts that source this file: a throwaway CA,
# the model simulator, the speech simulator and the stop endpoint.
#
#   services_begin DIR           makes the CA in DIR/pki (ca.pem, server.pem, server.key) and
#                                the pipe the services watch; DIR must exist
#   services_start NAME SCRIPT ARGS...
#                                runs tools/devservices/SCRIPT with /usr/bin/python3, its stdout
#                                in DIR/NAME.out and its stderr in DIR/NAME.err
#   services_port NAME           prints the port NAME announced, waiting up to 20 s; fails with
#                                its stderr when it did not start (at once when it exited)
#   services_stop                stops every service started (SIGTERM, SIGKILL after 3 s)
#
# The services also leave by themselves when the sourcing script dies: each watches a pipe that
# only that script holds open (descriptor 9), so nothing outlives a script killed by SIGKILL.
services_dir=""
services_pids=()
declare -A services_pid_of=()
services_source=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

services_begin() {
  services_dir=$1
  mkdir -p "$services_dir/home"
  "$services_source/make_test_ca.sh" "$services_dir/pki"
  rm -f "$services_dir/watch"
  mkfifo "$services_dir/watch"
  exec 9<>"$services_dir/watch"
}

services_start() {
  local name=$1
  shift
  HOME="$services_dir/home" TALVEN_DEVSERVICE_WATCH_STDIN=1 \
    /usr/bin/python3 "$services_source/$1" "${@:2}" \
    <"$services_dir/watch" >"$services_dir/$name.out" 2>"$services_dir/$name.err" 9>&- &
  services_pids+=($!)
  services_pid_of[$name]=$!
}

services_port() {
  local line=""
  for _ in $(seq 200); do
    line=$(head -n 1 "$services_dir/$1.out" 2>/dev/null || true)
    case "$line" in PORT\ *) echo "${line#PORT }"; return 0 ;; esac
    kill -0 "${services_pid_of[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  line=$(head -n 1 "$services_dir/$1.out" 2>/dev/null || true)
  case "$line" in PORT\ *) echo "${line#PORT }"; return 0 ;; esac
  echo "$1 service did not start:" >&2
  cat "$services_dir/$1.err" >&2 || true
  return 1
}

services_stop() {
  exec 9>&- 2>/dev/null || true
  local pid
  for pid in "${services_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${services_pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  services_pids=()
}
