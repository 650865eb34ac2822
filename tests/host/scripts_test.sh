#!/usr/bin/env bash
# The command lines of scripts/*.sh, run with every program that changes the machine or builds
# (apt, dpkg, sudo, useradd, cmake, ninja ...) replaced by a stub that records its call and fails:
# - `--help` and `-h` print the usage on stdout and run nothing;
# - an unknown argument is refused with the usage on stderr, status 2, and runs nothing;
# - every documented command line, and every talven-chat option through the demo, is accepted
#   and goes on to its work;
# - the demo asks only for the packages of building and running it, and makes no user.
#
#   scripts_test.sh <source dir> [talven-chat]
set -uo pipefail
source=$1
chat=${2:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-scripts.XXXXXX")
trap 'rm -rf "$work"' EXIT
stubs="$work/stubs"
log="$work/calls"
mkdir -p "$stubs"
# dpkg-query answers "not installed" unless STUB_INSTALLED is set; id knows root and no one else.
for program in apt-get apt-cache sudo dpkg-query useradd cmake ninja pactl wine wineserver nice \
  clang clang++ ccache; do
  cat >"$stubs/$program" <<'STUB'
#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
if [ "$(basename "$0")" = dpkg-query ] && [ -n "${STUB_INSTALLED:-}" ]; then
  printf 'install ok installed'
  exit 0
fi
exit 1
STUB
  chmod +x "$stubs/$program"
done
cat >"$stubs/id" <<'STUB'
#!/bin/sh
[ "$1" = -u ] && { echo 0; exit 0; }
exit 1
STUB
chmod +x "$stubs/id"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run SCRIPT ARGS...: runs scripts/SCRIPT with the stubs; sets status, out, err and calls.
run() {
  local script=$1
  shift
  : >"$log"
  (cd "$work" && PATH="$stubs:$PATH" STUB_LOG="$log" TALVEN_BENCH_BUILD="$work/bench" \
    SOAK_BUILD_DIR="$work/soak" TALVEN_FUZZ_DIR="$work/fuzz" TALVEN_DEMO_BUILD_DIR="$work/demo" \
    "$source/scripts/$script" "$@" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  calls=$(cat "$log")
}

# Help, for every script there is.
for path in "$source"/scripts/*.sh; do
  script=$(basename "$path")
  for flag in --help -h; do
    run "$script" "$flag"
    [ "$status" -eq 0 ] || fail "$script $flag: status $status"
    [[ $out == "usage: scripts/$script"* ]] || fail "$script $flag: no usage on stdout: $out"
    [ -z "$err" ] || fail "$script $flag: wrote to stderr: $err"
    [ -z "$calls" ] || fail "$script $flag: ran $calls"
  done
done

# Refused command lines: script, then its arguments.
refused=(
  "test.sh bogus"
  "test.sh normal --bogus"
  "fuzz.sh --bogus"
  "fuzz.sh 15 no_such_target"
  "bench.sh --bogus"
  "bench.sh out-a out-b"
  "soak.sh --bogus"
  "soak.sh ten"
  "soak.sh 10 20"
  "demo.sh --bogus"
  "demo.sh windows --bogus"
  "demo.sh --log"
  "install-deps.sh bogus"
  "build-windows.sh --bogus"
  "services.sh --bogus"
  "services.sh --model-port"
  "services.sh --speech-port 0"
)
for line in "${refused[@]}"; do
  read -r -a words <<<"$line"
  run "${words[@]}"
  [ "$status" -eq 2 ] || fail "$line: status $status, not 2"
  [[ $err == *"usage: scripts/${words[0]}"* ]] || fail "$line: no usage on stderr: $err"
  [ -z "$out" ] || fail "$line: wrote to stdout: $out"
  [ -z "$calls" ] || fail "$line: ran $calls"
done

# Accepted command lines: each reaches its first stub (the package check) and is not refused.
accepted=(
  "test.sh"
  "test.sh normal"
  "test.sh normal fuzz asan tsan windows"
  "fuzz.sh"
  "fuzz.sh 15"
  "fuzz.sh 60 model_message host_json"
  "bench.sh $work/bench-results"
  "soak.sh"
  "soak.sh 50"
  "demo.sh"
  "demo.sh windows"
  "demo.sh --log $work/chat.log --script"
  "install-deps.sh"
  "install-deps.sh demo test fuzz bench soak windows"
  "build-windows.sh"
  "build-windows.sh --deps-only"
  "build-windows.sh --package"
)
# talven-chat's own options, as its --help lists them, pass through the demo (an upper-case word
# after an option is its value).
if [ -n "$chat" ]; then
  while read -r option value; do
    [ "$option" = --help ] && continue
    if [ -n "$value" ]; then accepted+=("demo.sh $option x"); else accepted+=("demo.sh $option"); fi
  done < <("$chat" --help | grep -oE -- '--[a-z-]+( [A-Z][^ ]*)?')
fi
for line in "${accepted[@]}"; do
  read -r -a words <<<"$line"
  run "${words[@]}"
  [[ $err != *usage:* ]] || fail "$line: refused: $err"
  [[ $calls == dpkg-query* ]] || fail "$line: did not go on to check the packages: $calls"
done

# The demo's packages: building the library and talven-chat, and running the loopback services,
# talven-chat and the sound server check. Nothing of the suite, fuzzing, benchmarks or Windows.
build_and_run=(
  cmake ninja-build g++ pkg-config
  libwebsockets-dev libssl-dev libjsoncpp-dev libmpg123-dev libpulse-dev libasound2-dev uuid-dev
  libreadline-dev python3 python3-websockets openssl espeak-ng sox lame pulseaudio-utils
)
STUB_INSTALLED=1 run demo.sh --script
mapfile -t asked < <(sed -n 's/^dpkg-query -W -f=${Status} //p' "$log")
[ ${#asked[@]} -gt 0 ] || fail "demo.sh checked no packages: $calls"
for package in "${asked[@]}"; do
  [[ " ${build_and_run[*]} " == *" $package "* ]] || fail "demo.sh installs $package"
done
grep -v -e '^dpkg-query ' -e '^cmake ' "$log" &&
  fail "demo.sh ran more than the package check and the build"
# Every library the build finds through pkg-config comes with a package the demo installs.
while read -r module; do
  owner=$(dpkg-query -S "*/$module.pc" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ " ${asked[*]} " == *" $owner "* ]] ||
    fail "$module.pc comes from '$owner', not one of the demo's packages"
done < <(sed -n 's/^ *pkg_check_modules([A-Z0-9_]* REQUIRED IMPORTED_TARGET \([a-z0-9]*\)).*/\1/p' \
  "$source/cmake/Dependencies.cmake" "$source/tools/talven-chat/CMakeLists.txt")

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "ok"
