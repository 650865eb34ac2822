#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (RelWithDebInfo), runs each one side by side
# with its reference, prints the table of figures and draws the latency plot.
#
#   scripts/bench.sh [OUTDIR]      results in OUTDIR (default out/bench-results):
#                                  figures.jsonl, samples/, table.md, latency.png, <bench>.log
#
# A missed target is reported in the table, not by the exit status; the status is non-zero only
# when a benchmark could not be built or did not run to its end. TALVEN_BENCH_BUILD picks another
# build directory (default out/bench).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  cat <<'USAGE'
usage: scripts/bench.sh [OUTDIR]

Installs what is missing (scripts/install-deps.sh bench), builds the benchmarks in
${TALVEN_BENCH_BUILD:-out/bench}, runs each beside its reference and writes figures.jsonl,
samples/, table.md, latency.png and one log per benchmark to OUTDIR (default out/bench-results).
The status is non-zero only when a benchmark could not be built or did not run to its end.
USAGE
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "one output folder at most" >&2
  usage >&2
  exit 2
fi

out=${1:-out/bench-results}
mkdir -p "$out" && out=$(cd "$out" && pwd)
build=${TALVEN_BENCH_BUILD:-out/bench}
targets=(talven_ws_bench talven_answer_delivery_bench talven_speech_bench talven_speech_flood_bench
         talven_audio_bench talven_rtc_pull_bench talven_idle_footprint_bench talven_completion_bench)

scripts/install-deps.sh bench || exit 1
echo "=== build ($build) ==="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_BUILD_TOOLS=OFF >/dev/null || exit 1
ninja -C "$build" "${targets[@]}" || exit 1

rm -rf "$out/samples" "$out/figures.jsonl" "$out/table.md" "$out/latency.png" "$out"/*.log
failed=()
run() {
    local name=$1
    shift
    echo "=== $name (load $(cut -d' ' -f1 /proc/loadavg)) ==="
    "$build/bench/$name" --out "$out" "$@" 2>&1 | tee "$out/$name.log"
    local status=${PIPESTATUS[0]}
    [ "$status" -eq 0 ] || { echo "$name failed ($status)"; failed+=("$name"); }
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
run talven_answer_delivery_bench
run talven_ws_bench
run talven_speech_bench
run talven_speech_flood_bench
run talven_rtc_pull_bench
run talven_audio_bench
run talven_idle_footprint_bench 10
run talven_completion_bench
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
[ -s "$out/figures.jsonl" ] && /usr/bin/python3 bench/bench_table.py "$out"
/usr/bin/python3 bench/plot_latency.py "$out" || failed+=(plot)
echo "results: $out"
if [ ${#failed[@]} -gt 0 ]; then
    echo "did not run to the end: ${failed[*]}" >&2
    exit 1
fi
