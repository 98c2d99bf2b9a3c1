#!/usr/bin/env bash
# Installs what is missing, builds Tarpelo.exe and runs it under Wine against a PostgreSQL
# sandbox with the default connection settings (127.0.0.1, database and user "postgres"),
# with a demo Update\SQL.zip beside it. With a display ($DISPLAY), the window opens and
# closing it ends the run. Without one, the demo runs with /executar: no window, and the
# report, the log's last lines and the resulting table are printed; it ends by itself.
# Before the scripts run, the program saves a copy of the database with pg_dump into
# Update\Backup (the overlay shows it growing); the copies there are listed at the end, with
# the command that restores the newest.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=${TARPELO_BUILD_ROOT:-$REPO/build}
mkdir -p "$BUILD_ROOT"
source "$REPO/scripts/test-env.sh"

bash "$REPO/scripts/install-deps.sh"
LIBPQ_DIR=$("$REPO/scripts/build-libpq.sh")
win64=$BUILD_ROOT/win64
cmake -S "$REPO" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$LIBPQ_DIR" >/dev/null
cmake --build "$win64" -j2 --target Tarpelo

demo=$BUILD_ROOT/demo
mkdir -p "$demo/Update"
cp "$win64/bin/Tarpelo.exe" "$win64/bin/Tarpelo.com" "$LIBPQ_DIR/libpq.dll" "$LIBPQ_DIR/pg_dump.exe" \
  "$LIBPQ_DIR/pg_restore.exe" "$demo/"
python3 "$REPO/scripts/make-demo-zip.py" "$REPO/demo/sql" "$demo/Update/SQL.zip" >/dev/null

trap tarpelo_env_stop EXIT
headless=0
export WINEPREFIX=$BUILD_ROOT/wineprefix-demo
if [ -z "${DISPLAY:-}" ]; then
  headless=1
else
  export TARPELO_KEEP_DISPLAY=1
fi
tarpelo_start_wine
tarpelo_start_pg
# The program reads the password from Tarpelo.ini and stores it protected on first start.
if [ ! -f "$demo/Tarpelo.ini" ]; then
  printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=postgres\r\nUser_Name=postgres\r\nPassword=%s\r\n' "$PGPASSWORD" > "$demo/Tarpelo.ini"
fi
unset PGPASSWORD PGHOST PGUSER  # the program takes its settings from Tarpelo.ini; PGPORT stays

show_table() {
  echo "Database after the run:"
  PGPASSWORD=${TARPELO_PG_PASSWORD:-sandbox-secret} psql -h 127.0.0.1 -U postgres -d postgres -c 'select * from produto order by 1' 2>/dev/null || true
}
show_copies() {
  echo "Copies of the database made before the runs (Update\\Backup):"
  ls -l --time-style=+%H:%M:%S "$demo/Update/Backup" 2>/dev/null | tail -n +2 || echo "(none)"
  local newest
  newest=$(ls -t "$demo/Update/Backup"/*.dump 2>/dev/null | head -1 || true)
  [ -z "$newest" ] || echo "To bring the newest back: Tarpelo.exe /restaurar:Update\\Backup\\$(basename "$newest")"
}
cd "$demo"

if [ $headless = 1 ]; then
  echo "No display: Tarpelo.exe /executar /relatorio:relatorio.json in $demo (PostgreSQL on 127.0.0.1:$PGPORT)"
  rm -f relatorio.json
  "$REPO/scripts/wine-run.sh" "$demo/Tarpelo.exe" /executar /relatorio:relatorio.json && status=0 || status=$?
  echo "Tarpelo ended with exit code $status"
  echo "Report (relatorio.json):"
  cat relatorio.json 2>/dev/null || echo "(no report)"
  echo "Last lines of Tarpelo.log:"
  tail -n 12 Tarpelo.log 2>/dev/null || echo "(no log)"
  show_copies
  show_table
  exit $status
fi

echo "Tarpelo: $demo/Tarpelo.exe on display $DISPLAY (PostgreSQL on 127.0.0.1:$PGPORT)"
"$REPO/scripts/wine-run.sh" "$demo/Tarpelo.exe" && status=0 || status=$?
echo "Tarpelo ended with exit code $status"
show_copies
show_table
exit $status
