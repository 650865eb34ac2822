#!/usr/bin/env bash
# Soak: ROUNDS typed rounds with speech (default 1000) while the model service restarts every 37
# rounds and the speech service drops its connection every 23. Fails on a round that does not
# end, a slow teardown or memory that keeps growing.
#
#   scripts/soak.sh [ROUNDS]        SOAK_BUILD_DIR overrides the build directory (out/soak)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  cat <<'USAGE'
usage: scripts/soak.sh [ROUNDS]

Installs what is missing (scripts/install-deps.sh soak), builds the soak driver in
${SOAK_BUILD_DIR:-out/soak} and runs ROUNDS typed rounds with speech (default 1000) while the
model service restarts every 37 rounds and the speech service drops its connection every 23.
USAGE
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
rounds=${1:-1000}
case "$rounds" in
  '' | *[!0-9]*) echo "not a number of rounds: $rounds" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "one number of rounds at most" >&2
  usage >&2
  exit 2
fi
dir=${SOAK_BUILD_DIR:-out/soak}

scripts/install-deps.sh soak
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_BUILD_TOOLS=OFF >/dev/null
ninja -C "$dir" talven_soak
TALVEN_SOURCE_DIR="$root" "$dir/tests/soak/talven_soak" "$rounds"
