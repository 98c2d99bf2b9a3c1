#!/usr/bin/env bash
# The log's cost, under Wine:
#  1. Writing 20,000 NOTICE-sized lines through TLogFile (its own writer thread, named mutex,
#     open for append per piece, rollover check) against one append handle kept open with one
#     WriteFile per line (the least a log can do). Lines/s and the ratio.
#  2. The real Tarpelo.exe /executar over 5,000 statements that each send a NOTICE, every one
#     logged, against the same script with the notices turned off (client_min_messages), so
#     nothing but the script's and the run's lines is logged. Statements/s and the ratio; the
#     same two scripts through the bare runner (db_bench_exec: ExecuteAll, no log) show what
#     the notices cost without the log.
# Uses the sandbox server in TARPELO_PG_DIR (default /tmp/pg-log) on PGPORT (default 55442).
#   bench/log/run.sh [build folder]     (default /tmp/build-log-bench, a Release build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-log-bench}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-log-bench}
LIBPQ=$("$REPO/scripts/build-libpq.sh")
rm -rf "$WORK"; mkdir -p "$WORK"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$LIBPQ" >/dev/null
fi
cmake --build "$BUILD" -j2 --target bench_log Tarpelo db_bench_exec >/dev/null
wine="$REPO/scripts/wine-run.sh"
runs=${TARPELO_BENCH_RUNS:-3}

echo "1. 20000 log lines (best of $runs)"
best_ours=0; best_peer=0
for _ in $(seq "$runs"); do
  rm -rf "$WORK/lines"; mkdir -p "$WORK/lines"
  out=$("$wine" "$BUILD/bin/bench_log.exe" "Z:${WORK//\//\\}\\lines" 20000 | tr -d '\r')
  ours=$(sed -nE 's/.*tlogfile_lines_per_s=([0-9]+).*/\1/p' <<<"$out")
  peer=$(sed -nE 's/.*open_handle_lines_per_s=([0-9]+).*/\1/p' <<<"$out")
  [ "$ours" -gt "$best_ours" ] && best_ours=$ours
  [ "$peer" -gt "$best_peer" ] && best_peer=$peer
done
printf '   TLogFile            : %8s lines/s\n' "$best_ours"
printf '   open handle (peer)  : %8s lines/s\n' "$best_peer"
printf '   ratio TLogFile / open handle: %s\n' "$(echo "scale=2; $best_ours / $best_peer" | bc)"

echo "2. Tarpelo.exe /executar, 5000 statements each sending a NOTICE (best of $runs)"
eval "$("$REPO/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-log}" "${PGPORT:-55442}")"
db=tarpelo_bench_log
psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null
app=$WORK/app
mkdir -p "$app/Update"
cp "$BUILD/bin/Tarpelo.exe" "$LIBPQ/libpq.dll" "$app/"
printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=%s\r\nUser_Name=%s\r\nPassword=%s\r\n[Backup]\r\nAtivo=0\r\n' "$db" "$PGUSER" "$PGPASSWORD" > "$app/Tarpelo.ini"
statements=5000
make_zip() {  # $1: first line of the script, $2: archive
  python3 - "$1" "$2" "$statements" <<'PY'
import sys, zipfile
first, archive, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = first + "\n" + "".join("do $$ begin raise notice 'carga %%', %d; end $$;\n" % i for i in range(n - 1))
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("001_avisos.sql", body)
with open(archive[:-4] + ".sql", "w") as f:
    f.write(body)
PY
}
run_best() {  # $1: archive; prints the best seconds
  local best="" t0 t1 s
  for _ in $(seq "$runs"); do
    cp "$1" "$app/Update/SQL.zip"; rm -f "$app/Tarpelo.log" "$app/Tarpelo.log.1"
    t0=$(date +%s%N); (cd "$app" && "$wine" "$app/Tarpelo.exe" /executar >/dev/null) || true; t1=$(date +%s%N)
    s=$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc)
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc)" = 1 ]; then best=$s; fi
  done
  echo "$best"
}
bare_best() {  # $1: script; prints the best seconds of the bare runner's pass
  local best="" s
  for _ in $(seq "$runs"); do
    s=$(PGPASSWORD=$PGPASSWORD "$wine" "$BUILD/bin/db_bench_exec.exe" "Z:${1//\//\\}" "$db" | tr -d '\r' | sed -nE 's/.* ([0-9.]+) s$/\1/p')
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc)" = 1 ]; then best=$s; fi
  done
  echo "$best"
}
make_zip "select 1;" "$WORK/notices.zip"
make_zip "set client_min_messages = warning;" "$WORK/quiet.zip"
t_quiet=$(run_best "$WORK/quiet.zip")
t_notices=$(run_best "$WORK/notices.zip")
logged=$(cat "$app"/Tarpelo.log* | grep -c 'execucao.aviso' || true)
printf '   notices off         : %6s s  %6s statements/s\n' "$t_quiet" "$(echo "scale=0; $statements / $t_quiet" | bc)"
printf '   every one logged    : %6s s  %6s statements/s   (%s NOTICE lines in the log)\n' "$t_notices" \
  "$(echo "scale=0; $statements / $t_notices" | bc)" "$logged"
printf '   ratio logged / off (statements/s): %s\n' "$(echo "scale=2; $t_quiet / $t_notices" | bc)"
b_quiet=$(bare_best "$WORK/quiet.sql")
b_notices=$(bare_best "$WORK/notices.sql")
printf '   bare runner, notices off / on (pass only, no log): %s / %s s, ratio %s\n' "$b_quiet" "$b_notices" \
  "$(echo "scale=2; $b_quiet / $b_notices" | bc)"
