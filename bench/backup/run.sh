#!/usr/bin/env bash
# The copy of the database taken before a run, on a database of about 1 GB (BENCH_MB):
#  1. Tarpelo.exe /executar of a one-statement script with the copy ([Backup] Ativo=1) and
#     without it (Ativo=0): the seconds the copy adds to a run.
#  2. pg_dump.exe -Fc under Wine (the one Tarpelo runs) against the machine's native
#     pg_dump -Fc on the same database: seconds and the ratio.
#  3. The size of the copy against the database's size.
# Uses its own sandbox server in TARPELO_PG_DIR (default /tmp/pg-backup) on PGPORT (default
# 55451). The database is generated once and kept for later runs (set BENCH_REGENERATE=1).
#   bench/backup/run.sh [build folder]     (default /tmp/build-backup-bench, a Release build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-backup-bench}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-backup-bench}
MB=${BENCH_MB:-1024}
LIBPQ=$("$REPO/scripts/build-libpq.sh")
mkdir -p "$WORK"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF -DTARPELO_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$LIBPQ" >/dev/null
fi
cmake --build "$BUILD" -j2 --target Tarpelo >/dev/null
wine="$REPO/scripts/wine-run.sh"

eval "$("$REPO/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-backup}" "${PGPORT:-55451}")"
export PGPORT PGHOST PGUSER PGPASSWORD
db=tarpelo_bench_backup
size_of() { psql -X -At -d postgres -c "select pg_database_size('$db')"; }

# Rows of about 200 bytes as a shop's tables hold them: numbers, short texts, dates, and a
# description that compresses as real text does (not a run of one letter).
if [ -n "${BENCH_REGENERATE:-}" ] || [ -z "$(psql -X -At -d postgres -c "select 1 from pg_database where datname = '$db'")" ]; then
  echo "generating a database of about $MB MB ..."
  t0=$(date +%s)
  psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null
  rows=$((MB * 1024 * 1024 / 260))
  parts=4
  for p in $(seq 0 $((parts - 1))); do
    from=$((p * rows / parts + 1)); to=$(((p + 1) * rows / parts))
    psql -q -X -v ON_ERROR_STOP=1 -d "$db" -c "create unlogged table if not exists venda_$p (id bigint, loja int, produto int, quantidade numeric(10,3), preco numeric(12,2), vendido timestamptz, cliente text, descricao text)" \
      -c "insert into venda_$p select g, g % 50, (g * 7919) % 100000, (g % 17) / 3.0, (g % 9973) / 7.0, timestamptz '2026-01-01' + g * interval '17 seconds', 'cliente ' || (g * 31) % 200000, md5(g::text) || ' ' || substr('arroz feijao oleo acucar cafe leite pao manteiga sal farinha macarrao molho', (1 + g % 40)::int, 30) || ' ' || md5((g * 3)::text) from generate_series($from::bigint, $to) g" &
  done
  for job in $(jobs -p); do wait "$job" || { echo "generating the database failed" >&2; exit 1; }; done
  psql -q -X -d "$db" -c "alter table venda_0 set logged" -c "checkpoint" >/dev/null || true
  echo "   generated in $(( $(date +%s) - t0 )) s"
fi
dbsize=$(size_of)
printf 'database: %s (%s MB)\n' "$db" "$((dbsize / 1048576))"

app=$WORK/app
rm -rf "$app"; mkdir -p "$app/Update"
cp "$BUILD/bin/Tarpelo.exe" "$LIBPQ/libpq.dll" "$LIBPQ/pg_dump.exe" "$LIBPQ/pg_restore.exe" "$app/"
python3 - "$app/Update/SQL.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("001.sql", "select 1;\n")
PY
settings() {  # $1: Ativo
  printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=%s\r\nUser_Name=%s\r\nPassword=%s\r\nPort=%s\r\n[Backup]\r\nAtivo=%s\r\nManter=1\r\n' \
    "$db" "$PGUSER" "$PGPASSWORD" "$PGPORT" "$1" >"$app/Tarpelo.ini"
}
seconds() {  # runs a command, prints its wall-clock seconds
  local t0 t1
  t0=$(date +%s%N); "$@" >"$WORK/last.out" 2>&1 || { cat "$WORK/last.out" >&2; return 1; }; t1=$(date +%s%N)
  echo "scale=2; ($t1 - $t0) / 1000000000" | bc
}

echo "1. Tarpelo.exe /executar (one statement) with and without the copy (best of two each)"
best() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
without=; with=
for _ in 1 2; do
  settings 0
  without=$(best "$without" "$(cd "$app" && seconds "$wine" "$app/Tarpelo.exe" /executar)")
  settings 1
  with=$(best "$with" "$(cd "$app" && seconds "$wine" "$app/Tarpelo.exe" /executar)")
done
copy=$(ls "$app/Update/Backup/"*.dump)
copysize=$(stat -c %s "$copy")
printf '   without the copy : %6s s\n' "$without"
printf '   with the copy    : %6s s   (the copy adds %s s)\n' "$with" "$(echo "$with - $without" | bc)"

echo "2. pg_dump -Fc of the same database: pg_dump.exe under Wine vs native pg_dump"
winout="Z:${WORK//\//\\}\\wine.dump"
wine_s=$(PGPASSWORD=$PGPASSWORD seconds "$wine" "$LIBPQ/pg_dump.exe" --format=custom --no-password \
  "--file=$winout" "--dbname=hostaddr=127.0.0.1 port=$PGPORT user=$PGUSER dbname=$db")
native_s=$(seconds pg_dump --format=custom --no-password --file="$WORK/native.dump" "$db")
printf '   pg_dump.exe under Wine : %6s s  (%s MB)\n' "$wine_s" "$(( $(stat -c %s "$WORK/wine.dump") / 1048576 ))"
printf '   native pg_dump         : %6s s  (%s MB)\n' "$native_s" "$(( $(stat -c %s "$WORK/native.dump") / 1048576 ))"
printf '   ratio Wine / native    : %s\n' "$(echo "scale=2; $wine_s / $native_s" | bc)"

echo "3. size of the copy"
printf '   copy %s MB of a %s MB database (%s%%)\n' "$((copysize / 1048576))" "$((dbsize / 1048576))" \
  "$(echo "scale=1; 100 * $copysize / $dbsize" | bc)"
rm -f "$WORK/wine.dump" "$WORK/native.dump"
"$REPO/scripts/pg-sandbox.sh" stop "${TARPELO_PG_DIR:-/tmp/pg-backup}" >/dev/null 2>&1 || true
