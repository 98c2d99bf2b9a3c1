#!/usr/bin/env bash
# The signature check of a 500 MB archive (minisign's default algorithm: Ed25519 over the
# BLAKE2b-512 digest), by the program's checker under Wine (OpenSSL's libcrypto, linked in
# statically) against the minisign tool itself, natively (libsodium), on the same file and
# signature. Prints the rates (best of TARPELO_BENCH_RUNS, default 3), the ratio, and the
# checker's peak working set (the file is streamed, so it stays flat).
#   bench/sign/run.sh [build folder]     (default /tmp/build-sign-bench, a Release build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-sign-bench}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-sign-bench}
MB=${TARPELO_BENCH_MB:-500}
runs=${TARPELO_BENCH_RUNS:-3}
rm -rf "$WORK"; mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" >/dev/null
fi
cmake --build "$BUILD" -j2 --target bench_sign >/dev/null
wine="$REPO/scripts/wine-run.sh"

cd "$WORK"
head -c "$((MB * 1000000))" /dev/urandom > Bravelo.zip
minisign -G -W -p bench.pub -s bench.key >/dev/null
minisign -S -s bench.key -m Bravelo.zip >/dev/null
key=$(sed -n 2p bench.pub)

best_peer=""
for _ in $(seq "$runs"); do
  t0=$(date +%s%N); minisign -V -q -P "$key" -m Bravelo.zip; t1=$(date +%s%N)
  s=$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc)
  if [ -z "$best_peer" ] || [ "$(echo "$s < $best_peer" | bc)" = 1 ]; then best_peer=$s; fi
done
best_ours=""; peak=""
for _ in $(seq "$runs"); do
  out=$("$wine" "$BUILD/bin/bench_sign.exe" "Z:${WORK//\//\\}\\Bravelo.zip" "$key" | tr -d '\r')
  grep -q 'status=assinatura válida' <<<"$out" || { echo "the checker refused the signature: $out" >&2; exit 1; }
  s=$(sed -nE 's/.* seconds=([0-9.]+).*/\1/p' <<<"$out")
  if [ -z "$best_ours" ] || [ "$(echo "$s < $best_ours" | bc)" = 1 ]; then best_ours=$s; peak=$(sed -nE 's/.*peak_mb=([0-9.]+).*/\1/p' <<<"$out"); fi
done
rate() { echo "scale=0; $MB / $1" | bc; }
echo "signature check of a $MB MB archive (best of $runs)"
printf '   Tarpelo checker under Wine : %6s MB/s (%s s), peak working set %s MB\n' "$(rate "$best_ours")" "$best_ours" "$peak"
printf '   minisign -V, native (peer) : %6s MB/s (%s s)\n' "$(rate "$best_peer")" "$best_peer"
printf '   ratio checker / minisign   : %s\n' "$(echo "scale=2; $best_peer / $best_ours" | bc)"
