#!/usr/bin/env bash
# The pass and runner on the simulated server (tests/db/sim) over many seeded runs, in
# chunks, one process per core: prints runs per second and the runs that broke an invariant
# (each names its seed, to be kept as a row of SeedsThatOnceBrokeAnInvariant).
#   bench/db/sim.sh [runs] [first seed]     (default 1000000 from 1; BUILD: the Windows build folder)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$REPO/build/win64}
RUNS=${1:-1000000}
FIRST=${2:-1}
CHUNK=${CHUNK:-50000}
JOBS=${JOBS:-$(nproc)}
OUT=${OUT:-/tmp/tarpelo-sim}
mkdir -p "$OUT"
[ ! -f "$BUILD/build.ninja" ] || cmake --build "$BUILD" --target db_sim_tests db_sim_libpq >/dev/null
export REPO BUILD_ROOT=${BUILD_ROOT:-$REPO/build}
# shellcheck source=/dev/null
source "$REPO/scripts/test-env.sh" >/dev/null
tarpelo_start_display >/dev/null
tarpelo_start_wine >/dev/null

run_share() {  # one process's share of the chunks
  local job=$1 start
  for ((start = FIRST + job * CHUNK; start < FIRST + RUNS; start += JOBS * CHUNK)); do
    local count=$((FIRST + RUNS - start < CHUNK ? FIRST + RUNS - start : CHUNK))
    TARPELO_SIM_FIRST=$start TARPELO_SIM_SEEDS=$count "$REPO/scripts/wine-run.sh" "$BUILD/bin/db_sim_tests.exe" \
      --gtest_filter='*SeededRuns*' >"$OUT/chunk-$start.log" 2>&1 || true
    grep -h "simulated runs" "$OUT/chunk-$start.log" | sed "s/^/seeds $start+$count: /"
  done
}

begin=$(date +%s.%N)
# Only the shares are waited for: the display and Wine's server stay behind.
shares=()
for ((job = 0; job < JOBS; ++job)); do
  run_share "$job" &
  shares+=($!)
done
wait "${shares[@]}"
end=$(date +%s.%N)
runs=$(cat "$OUT"/chunk-*.log | tr -d '\r' | sed -n 's/^simulated runs: \([0-9]*\), broken: \([0-9]*\)$/\1 \2/p' | awk '{r += $1; b += $2} END {print r + 0, b + 0}')
read -r total broken <<<"$runs"
printf 'simulated runs: %d in %.0f s (%.0f runs/s), broken: %d\n' "$total" "$(echo "$end - $begin" | bc)" \
  "$(echo "$total / ($end - $begin)" | bc -l)" "$broken"
grep -h "^seed [0-9]*:" "$OUT"/chunk-*.log | head -40 || true
