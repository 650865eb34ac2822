#!/usr/bin/env bash
# Soak: ROUNDS typed rounds with speech (default 1000) while the model service restarts every 37
# rounds and the speech service drops its connection every 23. Fails on a round that does not
# end, a slow teardown or memory that keeps growing.
#
#   scripts/soak.sh [ROUNDS]        SOAK_BUILD_DIR overrides the build directory (out/soak)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

rounds=${1:-1000}
case "$rounds" in
  ''|*[!0-9]*) echo "usage: scripts/soak.sh [ROUNDS]" >&2; exit 2 ;;
esac
dir=${SOAK_BUILD_DIR:-out/soak}

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_BUILD_TOOLS=OFF >/dev/null
ninja -C "$dir" talven_soak
TALVEN_SOURCE_DIR="$root" "$dir/tests/soak/talven_soak" "$rounds"
