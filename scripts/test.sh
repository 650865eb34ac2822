#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole suite: a normal build, a short run of each
# fuzz target, then ASan+UBSan, then TSan, then the Windows cross-build's tests under Wine. Any
# failing test, crash or sanitizer report fails the run.
#
#   scripts/test.sh            all five builds
#   scripts/test.sh normal     only the named builds (normal, fuzz, asan, tsan, windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  cat <<'USAGE'
usage: scripts/test.sh [BUILD...]

Installs what is missing (scripts/install-deps.sh test), then builds and runs the suite of each
named build in turn, out/<build>; without a name all five:

  normal   RelWithDebInfo
  fuzz     each libFuzzer target for 15 s (scripts/fuzz.sh 15)
  asan     ASan+UBSan
  tsan     TSan
  windows  the mingw-w64 cross-build's tests under Wine (scripts/build-windows.sh,
           scripts/test-windows.sh)
USAGE
}

builds=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    normal | fuzz | asan | tsan | windows) builds+=("$arg") ;;
    *) echo "unknown build: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(normal fuzz asan tsan windows)

scripts/install-deps.sh test

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if [ -f tests/tsan.supp ]; then
  TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$root/tests/tsan.supp"
fi

run_build() {
  local name=$1 sanitize=$2
  local dir="out/$name"
  local flags=()
  # Sanitized code at -O1 builds faster and still keeps the timing tests' margins.
  [ -n "$sanitize" ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG")
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_SANITIZE="$sanitize" \
    "${flags[@]}" >/dev/null
  ninja -C "$dir"
  echo "=== $name tests ==="
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 600)
}

for build in "${builds[@]}"; do
  case "$build" in
    normal) run_build normal "" ;;
    # 15 s for each of the four targets.
    fuzz) scripts/fuzz.sh 15 ;;
    asan) run_build asan "address,undefined" ;;
    tsan) run_build tsan "thread" ;;
    # Cross-built with mingw-w64 (dependencies cached outside the work tree), run under Wine.
    # Two commands, not an && list: set -e ignores a failure on the left of one.
    windows) scripts/build-windows.sh; scripts/test-windows.sh ;;
  esac
done
echo "=== all suites passed ==="
