#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into out/fuzz and runs each for a while, starting from a
# scratch copy of its seed corpus (fuzz/corpus/<target>). Any crash, leak, sanitizer report or
# hang fails the run; the inputs that caused them are kept in out/fuzz/artifacts/<target>.
#
#   scripts/fuzz.sh                       every target, 300 s each
#   scripts/fuzz.sh 60 model_message      only the named targets, 60 s each
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_targets=(tts_frame subtitle_frame model_message host_json dbus_message)
usage() {
  cat <<USAGE
usage: scripts/fuzz.sh [SECONDS] [TARGET...]

Installs what is missing (scripts/install-deps.sh fuzz), builds the libFuzzer targets with clang
into \${TALVEN_FUZZ_DIR:-out/fuzz} and runs each named target (default all) SECONDS long
(default 300). Targets: ${all_targets[*]}
USAGE
}

seconds=300
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
  if [[ " ${all_targets[*]} " != *" $arg "* ]]; then
    echo "unknown target: $arg" >&2
    usage >&2
    exit 2
  fi
  targets+=("$arg")
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

scripts/install-deps.sh fuzz

dir=${TALVEN_FUZZ_DIR:-out/fuzz}  # another build directory for trying the script out
echo "=== fuzz build ==="
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVEN_BUILD_FUZZERS=ON -DTALVEN_BUILD_TESTS=OFF -DTALVEN_BUILD_TOOLS=OFF >/dev/null
ninja -C "$dir" "${targets[@]/#/fuzz_}"

# OpenSSL allocations libwebsockets loses (the speech client connects in host_json) are known.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
  echo "=== fuzz $target (${seconds} s) ==="
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp "fuzz/corpus/$target/"* "$work/$target/corpus/"
  # All but the speech frames and the bus messages are JSON, or carry it.
  dict=()
  case "$target" in
    tts_frame | dbus_message) ;;
    *) dict=(-dict="$root/fuzz/json.dict") ;;
  esac
  status=0
  "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" "${dict[@]}" \
    "$work/$target/corpus" >"$work/$target/log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target/log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/$target/artifacts")" ]; then
    tail -n 60 "$work/$target/log"
    mkdir -p "$dir/artifacts/$target"
    cp "$work/$target/artifacts/"* "$dir/artifacts/$target/" 2>/dev/null || true
    echo "fuzz $target FAILED (exit $status); inputs kept in $dir/artifacts/$target" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== fuzzing failed: ${failed[*]} ===" >&2
  exit 1
fi
echo "=== fuzzing passed: ${targets[*]} ==="
