#!/usr/bin/env bash
# The copy of the database taken before a run, on a database of about 1 GB (BENCH_MB), all
# figures from one run:
#  1. pg_dump -Fc of the database: the machine's native pg_dump with its defaults (the peer)
#     against pg_dump.exe under Wine as Tarpelo runs it (--compress=0), best of two each in
#     turn, and pg_dump.exe once at the other levels of BENCH_LEVELS (default "1 6": zlib's
#     fastest, and pg_dump's own default) to show what each level costs: seconds, MB and
#     the ratio to the peer.
#  2. Tarpelo.exe /executar of a one-statement script with the copy ([Backup] Ativo=1) and
#     without it (Ativo=0), best of two each: the seconds the copy adds to a run (pg_dump,
#     the copy's SHA-256 and its rename), and their ratio to the peer.
#  3. The size of the copy against the peer's file and the database.
#  4. Tarpelo.exe /restaurar of that copy (BENCH_RESTORE=0 leaves it out): its seconds, and
#     whether the database's native pg_dump (but the program's own history schema) equals
#     the one taken before the run. A difference fails the benchmark.
# Uses its own sandbox server in TARPELO_PG_DIR (default /tmp/pg-backup) on PGPORT (default
# 55451). The database is generated once and kept for later runs (set BENCH_REGENERATE=1;
# one far from BENCH_MB is made again).
#   bench/backup/run.sh [build folder]     (default /tmp/build-backup-bench, a Release build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-/tmp/build-backup-bench}
WORK=${TARPELO_BENCH_WORK:-/tmp/tarpelo-backup-bench}
MB=${BENCH_MB:-1024}
LEVELS=${BENCH_LEVELS:-1 6}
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
size_of() { psql -X -At -d postgres -c "select coalesce(max(pg_database_size(datname)), 0) from pg_database where datname = '$db'"; }

# Rows of about 180 bytes on disk as a shop's tables hold them: numbers, short texts, dates,
# and a description that compresses as real text does (not a run of one letter).
have=$(( $(size_of) / 1048576 ))
if [ -n "${BENCH_REGENERATE:-}" ] || [ "$have" -lt $((MB * 9 / 10)) ] || [ "$have" -gt $((MB * 3 / 2)) ]; then
  echo "generating a database of about $MB MB ..."
  t0=$(date +%s)
  psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null
  rows=$((MB * 1024 * 1024 / 180))
  parts=4
  for p in $(seq 0 $((parts - 1))); do
    from=$((p * rows / parts + 1)); to=$(((p + 1) * rows / parts))
    psql -q -X -v ON_ERROR_STOP=1 -d "$db" -c "create unlogged table if not exists venda_$p (id bigint, loja int, produto int, quantidade numeric(10,3), preco numeric(12,2), vendido timestamptz, cliente text, descricao text)" \
      -c "insert into venda_$p select g, g % 50, (g * 7919) % 100000, (g % 17) / 3.0, (g % 9973) / 7.0, timestamptz '2026-01-01' + g * interval '17 seconds', 'cliente ' || (g * 31) % 200000, md5(g::text) || ' ' || substr('arroz feijao oleo acucar cafe leite pao manteiga sal farinha macarrao molho', (1 + g % 40)::int, 30) || ' ' || md5((g * 3)::text) from generate_series($from::bigint, $to) g" &
  done
  for job in $(jobs -p); do wait "$job" || { echo "generating the database failed" >&2; exit 1; }; done
  psql -q -X -d "$db" -c "alter table venda_0 set logged" -c "vacuum analyze" -c "checkpoint" >/dev/null || true
  echo "   generated in $(( $(date +%s) - t0 )) s"
fi
dbsize=$(size_of)
printf 'database: %s (%s MB)\n' "$db" "$((dbsize / 1048576))"
# What the restore must give back: every object and row but the program's own history.
# (pg_dump's \restrict and \unrestrict lines carry a key made anew for each dump.)
fingerprint() {
  pg_dump --no-password --exclude-schema=tarpelo "$db" | grep -av '^\\\(un\)\?restrict ' | sha256sum | cut -c1-64
}
[ "${BENCH_RESTORE:-1}" = 0 ] || before=$(fingerprint)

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
ratio() { echo "scale=2; $1 / $2" | bc; }
mb() { echo "scale=1; $(stat -c %s "$1") / 1048576" | bc; }

echo "1. pg_dump -Fc of the database: native pg_dump (defaults) vs pg_dump.exe under Wine"
echo "   (machine load before: $(cut -d' ' -f1-3 /proc/loadavg))"
best() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
native_dump() { seconds pg_dump --format=custom --no-password --file="$WORK/native.dump" "$db"; }
wine_dump() {  # $1: level; prints seconds and MB
  local out="Z:${WORK//\//\\}\\wine.dump" s
  s=$(PGPASSWORD=$PGPASSWORD seconds "$wine" "$LIBPQ/pg_dump.exe" --format=custom "--compress=$1" --no-password \
    "--file=$out" "--dbname=hostaddr=127.0.0.1 port=$PGPORT user=$PGUSER dbname=$db")
  echo "$s $(mb "$WORK/wine.dump")"
  rm -f "$WORK/wine.dump"
}
# The pair that matters, in turn and best of two each, so a burst of load on the shared
# machine weighs on both alike.
native_s=; tool_s=
for _ in 1 2; do
  native_s=$(best "$native_s" "$(native_dump)")
  figures=$(wine_dump 0)
  read -r s tool_mb <<<"$figures"
  tool_s=$(best "$tool_s" "$s")
done
native_mb=$(mb "$WORK/native.dump")
printf '   %-40s %7s s  %8s MB\n' "native pg_dump -Fc (defaults)" "$native_s" "$native_mb"
printf '   %-40s %7s s  %8s MB   ratio to native %s\n' "pg_dump.exe --compress=0 (as Tarpelo)" "$tool_s" "$tool_mb" \
  "$(ratio "$tool_s" "$native_s")"
for level in $LEVELS; do
  figures=$(wine_dump "$level")
  read -r s m <<<"$figures"
  printf '   %-40s %7s s  %8s MB   ratio to native %s\n' "pg_dump.exe --compress=$level" "$s" "$m" "$(ratio "$s" "$native_s")"
done

echo "2. Tarpelo.exe /executar (one statement) with and without the copy (best of two each)"
without=; with=
for _ in 1 2; do
  settings 0
  without=$(best "$without" "$(cd "$app" && seconds "$wine" "$app/Tarpelo.exe" /executar)")
  settings 1
  with=$(best "$with" "$(cd "$app" && seconds "$wine" "$app/Tarpelo.exe" /executar)")
done
copy=$(ls "$app/Update/Backup/"*.dump)
copysize=$(stat -c %s "$copy")
adds=$(echo "$with - $without" | bc)
printf '   without the copy : %7s s\n' "$without"
printf '   with the copy    : %7s s   (the copy adds %s s)\n' "$with" "$adds"

echo "3. size of the copy"
printf '   copy %s MB, native pg_dump -Fc %s MB, database %s MB (copy %s%% of the database)\n' \
  "$(mb "$copy")" "$native_mb" "$((dbsize / 1048576))" "$(echo "scale=1; 100 * $copysize / $dbsize" | bc)"

if [ "${BENCH_RESTORE:-1}" != 0 ]; then
  echo "4. Tarpelo.exe /restaurar of that copy"
  restore_s=$(cd "$app" && seconds "$wine" "$app/Tarpelo.exe" "/restaurar:Update\\Backup\\$(basename "$copy")")
  after=$(fingerprint)
  same=equal; [ "$after" = "$before" ] || same=DIFFERENT
  printf '   restored in %s s; native pg_dump of the database after the restore: %s to the one before\n' \
    "$restore_s" "$same"
fi

echo "summary (native pg_dump -Fc with its defaults = 1.00; machine load after: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '   pg_dump.exe as Tarpelo runs it : %s s / %s s = %s\n' "$tool_s" "$native_s" "$(ratio "$tool_s" "$native_s")"
printf '   what the copy adds to a run    : %s s / %s s = %s\n' "$adds" "$native_s" "$(ratio "$adds" "$native_s")"
rm -f "$WORK/native.dump"
"$REPO/scripts/pg-sandbox.sh" stop "${TARPELO_PG_DIR:-/tmp/pg-backup}" >/dev/null 2>&1 || true
[ "${same:-equal}" = equal ]
