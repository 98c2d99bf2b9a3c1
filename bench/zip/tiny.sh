#!/usr/bin/env bash
# Unpacking many tiny entries (10,001 one-line scripts by default), where the file system's
# per-file work is all there is: the program's zip layer under Wine into an empty folder and
# then over the files it wrote, against Info-ZIP unzip natively doing the same. Prints the
# seconds of each and the ratios.
#   bench/zip/tiny.sh [build folder] [entries]   (default /tmp/build-zip-bench, 10001)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-zip-bench}
N=${2:-10001}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-zip-bench}/tiny-$N
mkdir -p "$WORK"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" >/dev/null
fi
cmake --build "$BUILD" -j2 --target bench_zip_unpack >/dev/null
archive=$WORK/tiny.zip
[ -f "$archive" ] || python3 - "$archive" "$N" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(int(sys.argv[2])):
        z.writestr("sql/%05d.sql" % i, "insert into t values (%d);\n" % i, compress_type=zipfile.ZIP_DEFLATED)
PY
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.1f", b-a}'; }
field() { sed -E "s/(^|.* )$1=([0-9.]+).*/\\2/" <<<"$2"; }
rm -rf "$WORK/unzip" "$WORK/wine"
t0=$(now); unzip -o -q "$archive" -d "$WORK/unzip"; t1=$(now); unzip -o -q "$archive" -d "$WORK/unzip"; t2=$(now)
u_fresh=$(secs "$t0" "$t1"); u_over=$(secs "$t1" "$t2")
run() { "$REPO/scripts/wine-run.sh" "$BUILD/bin/bench_zip_unpack.exe" "Z:${archive//\//\\}" "Z:${WORK//\//\\}\\wine" | tr -d '\r'; }
w_fresh=$(field seconds "$(run)"); w_over=$(field seconds "$(run)")
if diff -r -q "$WORK/unzip" "$WORK/wine" >/dev/null; then same=yes; else same=NO; fi
printf '%-44s %8s s fresh %8s s over the same files\n' "unzip -o (native), $N entries" "$u_fresh" "$u_over"
printf '%-44s %8s s fresh %8s s over the same files\n' "TZipFile under Wine, inside the process" "$w_fresh" "$w_over"
awk -v a="$u_fresh" -v b="$w_fresh" -v c="$u_over" -v d="$w_over" 'BEGIN{
  printf "ratio TZipFile / unzip: %.1f fresh, %.1f over\n", b/a, d/c }'
echo "machine load when done: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; trees identical to unzip's: $same"
rm -rf "$WORK/unzip" "$WORK/wine"
