#!/usr/bin/env bash
# Builds Tarpelo.exe and the probe, puts a 20,000-statement script (bench/db's) into
# Update\SQL.zip beside a copy of the program, and prints how long the main window takes to
# answer a no-op message while idle (the peer) and during the run. Goal: at most 100 ms
# during the run.
# Uses the sandbox server in TARPELO_PG_DIR (default /tmp/pg-db) on PGPORT (default 55441),
# and the display in DISPLAY (a virtual one is started when there is none; either way with a
# window manager, as on a desktop).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${TARPELO_BENCH_DIR:-/tmp/tarpelo-bench-window}
mkdir -p "$work"
libpq=$("$root/scripts/build-libpq.sh")

echo "building (Release) ..."
cmake -S "$root" -B "$work/win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$libpq" >/dev/null
cmake --build "$work/win" -j2 --target Tarpelo window_bench_answer >/dev/null

export REPO=$root BUILD_ROOT=$work
source "$root/scripts/test-env.sh"
if [ -n "${DISPLAY:-}" ]; then tarpelo_start_window_manager; else tarpelo_start_display >/dev/null; fi
# What this script started goes with it; the server stays for the next benchmark.
trap 'kill ${TARPELO_WM_PID:-} ${TARPELO_XVFB_PID:-} 2>/dev/null || true' EXIT
eval "$("$root/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-db}" "${PGPORT:-55441}")"
export PGPORT PGHOST PGUSER PGPASSWORD
db=tarpelo_bench_window
psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null

app=$work/app
rm -rf "$app" && mkdir -p "$app/Update"
cp "$work/win/bin/Tarpelo.exe" "$libpq/libpq.dll" "$app/"
printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=%s\r\nUser_Name=%s\r\nPassword=%s\r\n[Backup]\r\nAtivo=0\r\n' \
  "$db" "${PGUSER:-postgres}" "${PGPASSWORD:-}" >"$app/Tarpelo.ini"
python3 "$root/bench/db/gen_script.py" exec "$work/001_bench.sql"
python3 - "$work/001_bench.sql" "$app/Update/SQL.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[1], "001_bench.sql")
PY

echo "main window's answer to WM_NULL, 20,000 statements run by Executar SQL, three runs:"
runs=()
for n in 1 2 3; do
  "$root/scripts/wine-run.sh" "$work/win/bin/window_bench_answer.exe" "Z:${app//\//\\}\\Tarpelo.exe" >"$work/run$n.out" 2>&1 || true
  echo "   run $n:"
  grep -v '^figures:' "$work/run$n.out" | sed "s/^/     /"
  runs+=("$(sed -n 's/^figures: longest-run-ms=\([0-9.]*\) .*/\1/p' "$work/run$n.out")")
done
# The machine is shared: the median of the three runs' longest answers is the figure.
median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
echo "   longest answer during the run and its end, median of three: $median ms (goal <= 100 ms)"
