#!/usr/bin/env bash
# Builds and runs the database benchmarks and prints their figures:
#  0. What the user waits for: the real Tarpelo.exe /executar beside psql.exe -f, both whole
#     processes, idle and with a busy loop per core, and the client's processor time per
#     statement (whole.sh, which can also be run alone).
#  1. ExecuteAll over a 20,000-statement script under Wine, pipelined and sequential, against
#     psql.exe (cross-built from the same PostgreSQL source) under Wine, the server's native
#     pipelined limit (a small libpq probe sending the same way), and native psql as a
#     reference. Sandbox with synchronous_commit off.
#  2. The same against a second server with fsync and synchronous_commit on, over 2,000
#     statements: no goal, but pipelined must not be slower than sequential.
#  3. Peak working set of a pipelined ExecuteAll over 200,000 short statements against 20,000.
#  4. The statement splitter natively over a 200 MB script (MB/s).
#  5. Peak memory of a validation pass (decoder + splitter, streaming) over that script,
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
cmake --build "$work/native" -j2 --target db_bench_split db_bench_validate db_bench_pipeline_probe >/dev/null
cmake -S "$root" -B "$work/win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$libpq" >/dev/null
cmake --build "$work/win" -j2 --target db_bench_exec >/dev/null

eval "$("$root/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-db}" "${PGPORT:-55441}")"
export PGPORT PGHOST PGUSER PGPASSWORD
db=tarpelo_bench
psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null

wine="$root/scripts/wine-run.sh"
exec_win="$work/win/bin/db_bench_exec.exe"
probe="$work/native/bin/db_bench_pipeline_probe"

# Best wall-clock seconds of two runs of a command (whole process, Wine start-up included);
# the last run's output stays in $work/last.out.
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
# Best statements/s a program printed over two runs (its own timing, start-up left out).
best_rate_of_two() {
  local best=0 r
  for _ in 1 2; do
    "$@" >"$work/last.out" 2>&1 || true
    r=$(grep -o '[0-9]* statements/s' "$work/last.out" | head -1 | cut -d' ' -f1)
    [ -n "$r" ] && [ "$r" -gt "$best" ] && best=$r
  done
  echo "$best"
}
rate() { echo "scale=0; $1 / $2" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }

# Statements/s of psql.exe with its own start-up left out: the time of a one-statement
# script is taken off.
psqlexe_rates() {  # SCRIPT STATEMENTS -> "whole-process pass-only"
  local t t0
  echo "select 1;" >"$work/one.sql"
  t=$(best_of_two "$wine" "$libpq/psql.exe" -q -X -d "$db" -f "Z:$1")
  t0=$(best_of_two "$wine" "$libpq/psql.exe" -q -X -d "$db" -f "Z:$work/one.sql")
  echo "$(rate "$2" "$t") $(rate "$2" "$(echo "$t - $t0" | bc)")"
}

echo "0. what the user waits for"
TARPELO_WHOLE_SKIP_BUILD= "$here/whole.sh" 20000 | sed 's/^/   /'

statements=20000
python3 "$here/gen_script.py" exec "$work/exec.sql" $statements
echo "1. $statements statements (INSERT/UPDATE, CREATE/DROP, \$\$ functions), synchronous_commit $(psql -XAt -d postgres -c 'show synchronous_commit')"
r_pipe=$(best_rate_of_two "$wine" "$exec_win" "Z:$work/exec.sql" "$db" pipelined)
pipe_line=$(grep -o 'ExecuteAll: .*' "$work/last.out" || cat "$work/last.out")
t_pipe=$(best_of_two "$wine" "$exec_win" "Z:$work/exec.sql" "$db" pipelined)
r_seq=$(best_rate_of_two "$wine" "$exec_win" "Z:$work/exec.sql" "$db" sequential)
read -r r_psqlexe_whole r_psqlexe <<<"$(psqlexe_rates "$work/exec.sql" $statements)"
r_probe=$(best_rate_of_two "$probe" "$work/exec.sql" "$db" 1000)
t_native=$(best_of_two psql -q -X -d "$db" -f "$work/exec.sql")
printf '   ExecuteAll pipelined under Wine   : %6s statements/s (pass only); %s whole process   (last: %s)\n' \
  "$r_pipe" "$(rate $statements "$t_pipe")" "$pipe_line"
printf '   ExecuteAll sequential under Wine  : %6s statements/s (pass only)\n' "$r_seq"
printf '   psql.exe under Wine               : %6s statements/s (start-up taken off); %s whole process\n' \
  "$r_psqlexe" "$r_psqlexe_whole"
printf '   native pipelined limit (probe)    : %6s statements/s\n' "$r_probe"
printf '   native psql (ref.)                : %6s statements/s\n' "$(rate $statements "$t_native")"
printf '   ratio pipelined / psql.exe        : %s pass only, %s whole process (goal >= 4)\n' \
  "$(ratio "$r_pipe" "$r_psqlexe")" "$(ratio "$(rate $statements "$t_pipe")" "$r_psqlexe_whole")"
printf '   ratio pipelined / native limit    : %s (goal >= 0.5)\n' "$(ratio "$r_pipe" "$r_probe")"
printf '   ratio pipelined / sequential      : %s\n' "$(ratio "$r_pipe" "$r_seq")"

echo "2. 2,000 statements against a server with fsync and synchronous_commit on"
sync_dir="$work/pg-sync"
sync_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rm -rf "$sync_dir"
"$root/scripts/pg-sandbox.sh" start "$sync_dir" "$sync_port" >/dev/null
printf 'fsync = on\nsynchronous_commit = on\nfull_page_writes = on\n' >>"$sync_dir/data/postgresql.conf"
"$root/scripts/pg-sandbox.sh" stop "$sync_dir" >/dev/null
trap '"$root/scripts/pg-sandbox.sh" stop "$sync_dir" >/dev/null 2>&1 || true' EXIT
(
  eval "$("$root/scripts/pg-sandbox.sh" start "$sync_dir" "$sync_port")"
  export PGPORT PGHOST PGUSER PGPASSWORD
  psql -q -X -d postgres -c "create database $db" >/dev/null
  python3 "$here/gen_script.py" exec "$work/sync.sql" 2000
  r_pipe=$(best_rate_of_two "$wine" "$exec_win" "Z:$work/sync.sql" "$db" pipelined)
  r_seq=$(best_rate_of_two "$wine" "$exec_win" "Z:$work/sync.sql" "$db" sequential)
  read -r _ r_psqlexe <<<"$(psqlexe_rates "$work/sync.sql" 2000)"
  r_probe=$(best_rate_of_two "$probe" "$work/sync.sql" "$db" 1000)
  printf '   synchronous_commit %s, fsync %s\n' "$(psql -XAt -d postgres -c 'show synchronous_commit')" \
    "$(psql -XAt -d postgres -c 'show fsync')"
  printf '   ExecuteAll pipelined / sequential : %s / %s statements/s, ratio %s (must be >= 1)\n' \
    "$r_pipe" "$r_seq" "$(ratio "$r_pipe" "$r_seq")"
  printf '   psql.exe under Wine               : %s statements/s (start-up taken off)\n' "$r_psqlexe"
  printf '   native pipelined limit (probe)    : %s statements/s\n' "$r_probe"
)
"$root/scripts/pg-sandbox.sh" stop "$sync_dir" >/dev/null
trap - EXIT

echo "3. peak working set of a pipelined ExecuteAll: 200,000 short statements against 20,000"
python3 "$here/gen_script.py" short "$work/short20k.sql" 20000
python3 "$here/gen_script.py" short "$work/short200k.sql" 200000
"$wine" "$exec_win" "Z:$work/short20k.sql" "$db" pipelined >"$work/m20.out" 2>&1 || true
"$wine" "$exec_win" "Z:$work/short200k.sql" "$db" pipelined >"$work/m200.out" 2>&1 || true
ws20=$(grep -o 'peak working set [0-9]*' "$work/m20.out" | grep -o '[0-9]*$' || echo 0)
ws200=$(grep -o 'peak working set [0-9]*' "$work/m200.out" | grep -o '[0-9]*$' || echo 0)
printf '   20,000: %s KiB; 200,000: %s KiB; ratio %s (flat: about 1)   (%s)\n' "$ws20" "$ws200" \
  "$(ratio "$ws200" "$ws20")" "$(grep -o 'ExecuteAll: [^,]*, [^,]*, [^,]*, [^,]*, [^,]*' "$work/m200.out" || cat "$work/m200.out")"
rm -f "$work/short200k.sql"

echo "4. splitter, natively"
python3 "$here/gen_script.py" big "$work/big.sql" 200
printf '   %s (goal >= 300 MB/s)\n' "$("$work/native/bin/db_bench_split" "$work/big.sql")"

echo "5. peak memory of a validation pass over the 200 MB script (native driver, /usr/bin/time -v)"
/usr/bin/time -v "$work/native/bin/db_bench_validate" "$work/big.sql" >"$work/validate.out" 2>"$work/time.out"
rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.out")
printf '   %s; peak RSS %s KiB = %s MB (goal < 32 MB)\n' "$(cat "$work/validate.out")" "$rss" \
  "$(echo "scale=1; $rss / 1024" | bc)"
rm -f "$work/big.sql"
