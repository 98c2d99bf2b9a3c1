#!/usr/bin/env bash
# Unpacking a 300 MB archive of 2,000 entries: the program's zip layer under Wine against
# Info-ZIP unzip and bsdtar run natively, each into a fresh folder. Prints MB/s (of unpacked
# data), the ratios, and peak memory.
#   bench/zip/run.sh [build folder]     (default /tmp/build-zip-bench, a Release build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-zip-bench}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-zip-bench}
mkdir -p "$WORK"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" >/dev/null
fi
cmake --build "$BUILD" -j2 --target bench_zip_unpack >/dev/null

archive=$WORK/bench.zip
if [ ! -f "$archive" ] || [ ! -f "$WORK/bench.total" ]; then
  python3 "$REPO/bench/zip/make_archive.py" "$archive" > "$WORK/bench.total"
fi
total=$(cat "$WORK/bench.total")
archive_mb=$(awk -v b="$(stat -c %s "$archive")" 'BEGIN{printf "%.1f", b/1e6}')
echo "archive: $archive_mb MB on disk, $(awk -v b="$total" 'BEGIN{printf "%.1f", b/1e6}') MB unpacked, 2000 entries"
cat "$archive" > /dev/null  # every tool starts from a warm cache

fresh() { rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync; }
now() { date +%s.%N; }
mbps() { awk -v b="$total" -v s="$1" 'BEGIN{printf "%.1f", b/1e6/s}'; }
field() { sed -E "s/(^|.* )$1=([0-9.]+).*/\\2/" <<<"$2"; }

runs=${TARPELO_BENCH_RUNS:-5}
best() { sort -g | head -1; }

# Each run: wall seconds, processor seconds (user + system) and peak memory of each tool, the
# tools taking turns so that a busy spell on a shared machine hits all of them alike.
unzip_times=(); unzip_cpu=(); bsdtar_times=(); bsdtar_cpu=(); wine_times=(); wine_inner=(); wine_cpu=()
for _ in $(seq "$runs"); do
  fresh; read -r t u s m < <( { /usr/bin/time -f "%e %U %S %M" unzip -o -q "$archive" -d "$WORK/out"; } 2>&1 | tail -1)
  unzip_times+=("$t"); unzip_cpu+=("$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')"); unzip_mem=$m
  fresh; read -r t u s m < <( { cd "$WORK/out" && /usr/bin/time -f "%e %U %S %M" bsdtar -xf "$archive"; } 2>&1 | tail -1)
  bsdtar_times+=("$t"); bsdtar_cpu+=("$(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}')"); bsdtar_mem=$m
  fresh; t0=$(now)
  line=$("$REPO/scripts/wine-run.sh" "$BUILD/bin/bench_zip_unpack.exe" "Z:${archive//\//\\}" "Z:${WORK//\//\\}\\out" | tr -d '\r')
  t1=$(now)
  wine_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
  wine_inner+=("$(field seconds "$line")")
  wine_cpu+=("$(field cpu_seconds "$line")")
  wine_peak=$(field peak_working_set_bytes "$line")
  wine_private=$(field peak_private_bytes "$line")
done
# The unpacked trees must match.
fresh; unzip -o -q "$archive" -d "$WORK/ref"
fresh; "$REPO/scripts/wine-run.sh" "$BUILD/bin/bench_zip_unpack.exe" "Z:${archive//\//\\}" "Z:${WORK//\//\\}\\out" >/dev/null
if diff -r -q "$WORK/ref" "$WORK/out" >/dev/null; then same=yes; else same=NO; fi
rm -rf "$WORK/ref" "$WORK/out"

u=$(printf '%s\n' "${unzip_times[@]}" | best)
b=$(printf '%s\n' "${bsdtar_times[@]}" | best)
w=$(printf '%s\n' "${wine_times[@]}" | best)
wi=$(printf '%s\n' "${wine_inner[@]}" | best)
uc=$(printf '%s\n' "${unzip_cpu[@]}" | best)
bc=$(printf '%s\n' "${bsdtar_cpu[@]}" | best)
wc=$(printf '%s\n' "${wine_cpu[@]}" | best)
printf '%-38s %8s s %8s MB/s   cpu %6s s\n' "unzip -o (native)" "$u" "$(mbps "$u")" "$uc"
printf '%-38s %8s s %8s MB/s   cpu %6s s\n' "bsdtar -xf (native)" "$b" "$(mbps "$b")" "$bc"
printf '%-38s %8s s %8s MB/s   cpu %6s s\n' "TZipFile under Wine, inside process" "$wi" "$(mbps "$wi")" "$wc"
printf '%-38s %8s s %8s MB/s\n' "TZipFile under Wine, with Wine start" "$w" "$(mbps "$w")"
awk -v u="$u" -v b="$b" -v w="$w" -v wi="$wi" 'BEGIN{
  printf "ratio to unzip:  %.2f inside the process, %.2f with Wine start (goal >= 0.8)\n", u/wi, u/w;
  printf "ratio to bsdtar: %.2f inside the process, %.2f with Wine start (goal >= 1.0 inside)\n", b/wi, b/w }'
awk -v b="$bc" -v w="$wc" 'BEGIN{
  printf "processor time, bsdtar / TZipFile: %.2f (TZipFile'"'"'s own, without the Wine server'"'"'s)\n", b/w }'
awk -v p="$wine_peak" -v q="$wine_private" 'BEGIN{
  printf "peak working set under Wine: %.1f MB (goal < 16 MB); peak private bytes: %.1f MB\n", p/1048576, q/1048576 }'
echo "peak resident set, native: unzip $((unzip_mem / 1024)) MB, bsdtar $((bsdtar_mem / 1024)) MB"
echo "machine load when done: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "unpacked trees identical to unzip's: $same   (best of $runs runs each)"
