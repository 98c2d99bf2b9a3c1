#!/usr/bin/env bash
# Pictures of the main window, of its title bar's menu and of the overlay during a run, taken
# under the virtual display (with a window manager, so the frames are real ones) at each DPI
# asked (Wine's LogPixels), into docs/images/janela-<dpi>.png, menu-<dpi>.png and
# andamento-<dpi>.png. At each DPI, WindowShots (tests/window) checks that every control of
# the window and of the overlay is scaled, lies inside its parent, covers no sibling and shows
# its whole text; the pictures at other DPIs are then compared with the ones at 96 DPI (size
# ratio and the difference once scaled back). Exits non-zero when a check fails.
# Usage: screenshots.sh [dpi ...]   (default: 96 120 144)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=${TARPELO_BUILD_ROOT:-$REPO/build}
IMAGES=$REPO/docs/images
dpis=("$@"); [ ${#dpis[@]} -gt 0 ] || dpis=(96 120 144)
source "$REPO/scripts/test-env.sh"

LIBPQ_DIR=${TARPELO_LIBPQ_DIR:-$("$REPO/scripts/build-libpq.sh")}
win64=$BUILD_ROOT/win64
cmake -S "$REPO" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$LIBPQ_DIR" >/dev/null
cmake --build "$win64" -j2 --target Tarpelo WindowShots >/dev/null

work=$BUILD_ROOT/shots
rm -rf "$work"; mkdir -p "$work/app/Update" "$work/sql" "$IMAGES"
cp "$win64/bin/Tarpelo.exe" "$LIBPQ_DIR/libpq.dll" "$work/app/"
# Three scripts that take about 25 seconds in all, so the overlay has time to estimate.
for script in 001_clientes 002_produtos 003_precos; do
  { echo "create table if not exists demo_$script (id int);"
    for i in $(seq 1 16); do echo "insert into demo_$script select $i from pg_sleep(0.5);"; done; } >"$work/sql/$script.sql"
done
python3 "$REPO/scripts/make-demo-zip.py" "$work/sql" "$work/app/Update/SQL.zip" >/dev/null

export WINEPREFIX=$BUILD_ROOT/wineprefix-shots
trap tarpelo_env_stop EXIT
tarpelo_start_display >/dev/null
tarpelo_start_wine
tarpelo_start_pg >/dev/null
# No copy before the run: the pictures need no pg_dump.exe beside the program.
printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=postgres\r\nUser_Name=postgres\r\nPassword=%s\r\nPort=%s\r\n[Backup]\r\nAtivo=0\r\n' \
  "$PGPASSWORD" "$PGPORT" >"$work/app/Tarpelo.ini"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$wine")/wineserver

# Waits for the driver's <name>.ready (the window's geometry), takes the picture, says so.
shoot() {
  local sync=$1 name=$2 image=$3 geometry
  for _ in $(seq 1 1200); do [ -s "$sync/$name.ready" ] && break; sleep 0.1; done
  [ -s "$sync/$name.ready" ] || return 1
  geometry=$(tr -d '\r\n' <"$sync/$name.ready")
  import -window root -crop "$geometry" +repage "$image"
  touch "$sync/$name.shot"
}

status=0
for dpi in "${dpis[@]}"; do
  # Read when a program starts: a fresh server for each DPI.
  "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$wine" reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$wineserver" -w 2>/dev/null || true
  sync=$work/sync-$dpi; mkdir -p "$sync"
  (cd "$work/app" && "$REPO/scripts/wine-run.sh" "$work/app/Tarpelo.exe" >/dev/null 2>&1) &
  app=$!
  "$REPO/scripts/wine-run.sh" "$win64/bin/WindowShots.exe" "Z:${sync//\//\\}" >"$work/layout-$dpi.txt" 2>&1 &
  driver=$!
  shoot "$sync" window "$IMAGES/janela-$dpi.png" || echo "$dpi DPI: the window never showed"
  shoot "$sync" menu "$IMAGES/menu-$dpi.png" || echo "$dpi DPI: the title bar's menu never showed"
  shoot "$sync" overlay "$IMAGES/andamento-$dpi.png" || echo "$dpi DPI: the overlay never showed"
  wait $driver && echo "$dpi DPI: layout checked" || { status=1; echo "$dpi DPI: layout faults:"; grep -a FALHA "$work/layout-$dpi.txt" || cat "$work/layout-$dpi.txt"; }
  wait $app || true
done

# The same pictures at another DPI: as much larger as the DPI says, and alike once scaled back.
for dpi in "${dpis[@]}"; do
  [ "$dpi" = 96 ] && continue
  for shot in janela andamento; do
    base=$IMAGES/$shot-96.png other=$IMAGES/$shot-$dpi.png
    [ -f "$base" ] && [ -f "$other" ] || continue
    read -r w96 h96 < <(identify -format '%w %h\n' "$base")
    read -r w h < <(identify -format '%w %h\n' "$other")
    ratio=$(awk -v a="$w" -v b="$w96" 'BEGIN {printf "%.3f", a / b}')
    expected=$(awk -v d="$dpi" 'BEGIN {printf "%.3f", d / 96}')
    convert "$other" -resize "${w96}x${h96}!" "$work/scaled.png"
    diff=$(compare -metric RMSE "$work/scaled.png" "$base" null: 2>&1 | sed 's/.*(\(.*\))/\1/' || true)
    echo "$shot at $dpi DPI: ${w}x${h} vs ${w96}x${h96} at 96 (ratio $ratio, expected $expected); difference scaled back $diff"
    if awk -v r="$ratio" -v e="$expected" 'BEGIN {exit !(r < e - 0.03 || r > e + 0.03)}'; then
      status=1; echo "  not scaled as the DPI says"
    fi
  done
done
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 || true
exit $status
