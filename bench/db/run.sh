#!/usr/bin/env bash
# Builds and runs the database benchmarks and prints their figures:
#  1. ExecuteAll over a 20,000-statement script under Wine, against psql.exe (cross-built
#     from the same PostgreSQL source) under Wine, and native psql as a reference.
#  2. The statement splitter natively over a 200 MB script (MB/s).
#  3. Peak memory of a validation pass (decoder + splitter, streaming) over that script,
#     measured natively with /usr/bin/time -v on a driver of the same code.
# Uses the sandbox server in TARPELO_PG_DIR (default /tmp/pg-db) on PGPORT (default 55441).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/db
work=${TARPELO_BENCH_DIR:-/tmp/tarpelo-bench-db}
mkdir -p "$work"
libpq=$("$root/scripts/build-libpq.sh")

echo "building (Release) ..."
cmake -S "$root" -B "$work/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build "$work/native" -j2 --target db_bench_split db_bench_validate >/dev/null
cmake -S "$root" -B "$work/win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$libpq" >/dev/null
cmake --build "$work/win" -j2 --target db_bench_exec >/dev/null

eval "$("$root/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-db}" "${PGPORT:-55441}")"
db=tarpelo_bench
psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null

wine="$root/scripts/wine-run.sh"
statements=20000
python3 "$here/gen_script.py" exec "$work/exec.sql"

# Best wall-clock seconds of two runs of a command (whole process, Wine start-up included).
best_of_two() {
  local best="" t0 t1 s
  for _ in 1 2; do
    t0=$(date +%s%N)
    "$@" >"$work/last.out" 2>&1 || true
    t1=$(date +%s%N)
    s=$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc)
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc)" = 1 ]; then best=$s; fi
  done
  echo "$best"
}

echo "1. $statements statements (INSERT/UPDATE, CREATE/DROP, \$\$ functions)"
t_native=$(best_of_two psql -q -X -d "$db" -f "$work/exec.sql")
t_psqlexe=$(best_of_two "$wine" "$libpq/psql.exe" -q -X -d "$db" -f "Z:$work/exec.sql")
t_ours=$(best_of_two "$wine" "$work/win/bin/db_bench_exec.exe" "Z:$work/exec.sql" "$db")
pass=$(grep -o 'ExecuteAll: .*' "$work/last.out" || cat "$work/last.out")
rate() { echo "scale=0; $statements / $1" | bc; }
printf '   ExecuteAll under Wine : %6s s  %6s statements/s   (last run: %s)\n' "$t_ours" "$(rate "$t_ours")" "$pass"
printf '   psql.exe under Wine   : %6s s  %6s statements/s\n' "$t_psqlexe" "$(rate "$t_psqlexe")"
printf '   native psql (ref.)    : %6s s  %6s statements/s\n' "$t_native" "$(rate "$t_native")"
printf '   ratio ExecuteAll / psql.exe (statements/s): %s (goal >= 1.0)\n' "$(echo "scale=2; $t_psqlexe / $t_ours" | bc)"

echo "2. splitter, natively"
python3 "$here/gen_script.py" big "$work/big.sql" 200
printf '   %s (goal >= 300 MB/s)\n' "$("$work/native/bin/db_bench_split" "$work/big.sql")"

echo "3. peak memory of a validation pass over the 200 MB script (native driver, /usr/bin/time -v)"
/usr/bin/time -v "$work/native/bin/db_bench_validate" "$work/big.sql" >"$work/validate.out" 2>"$work/time.out"
rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.out")
printf '   %s; peak RSS %s KiB = %s MB (goal < 32 MB)\n' "$(cat "$work/validate.out")" "$rss" \
  "$(echo "scale=1; $rss / 1024" | bc)"
rm -f "$work/big.sql"
