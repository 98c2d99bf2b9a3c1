#!/usr/bin/env bash
# What the user waits for: the real `Tarpelo.exe /executar` as a whole process beside
# `psql.exe -f` as a whole process, on the same script (a DROP, a CREATE, then an INSERT and
# an UPDATE by primary key per row), against one sandbox server with synchronous_commit off,
# on an idle machine and with a busy loop on every core. Prints for each program the wall
# seconds (best of RUNS), the statements per second, and the client's processor time per
# statement: the process and wineserver, user and system; and the limit, the same statements
# through a native pipelined libpq client. The Windows programs run in a Wine prefix of
# their own whose wineserver serves nothing else. For Tarpelo.exe it also prints where the
# seconds outside the statements went: the statements' own span is read back from the
# server's clock (each row keeps the time of its INSERT and of its UPDATE), the rest from
# the log's timestamps.
#   bench/db/whole.sh [ROWS]       ROWS (20,000) rows: 2 ROWS + 2 statements
# Environment: RUNS (2), TARPELO_PG_DIR (/tmp/pg-db), PGPORT (55441), TARPELO_BENCH_DIR,
# HOGS (the number of cores), TARPELO_LIBPQ_DIR (a folder with libpq.dll and psql.exe; else
# scripts/build-libpq.sh), PHASES ("idle hogs", either or both) and TARPELO_WHOLE_SKIP_BUILD=1
# to use what is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/db
work=${TARPELO_BENCH_DIR:-/tmp/tarpelo-bench-db}
rows=${1:-20000}
runs=${RUNS:-2}
statements=$((2 * rows + 2))
mkdir -p "$work"
libpq=${TARPELO_LIBPQ_DIR:-$("$root/scripts/build-libpq.sh")}

if [ -z "${TARPELO_WHOLE_SKIP_BUILD:-}" ]; then
  echo "building Tarpelo.exe (Release) and the native pipelined client ..."
  cmake -S "$root" -B "$work/win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" -DTARPELO_LIBPQ_DIR="$libpq" >/dev/null
  cmake --build "$work/win" -j2 --target Tarpelo >/dev/null
  cmake -S "$root" -B "$work/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
  cmake --build "$work/native" -j2 --target db_bench_pipeline_probe >/dev/null
fi
# The limit: the same statements sent the way the runner sends them, natively, with the
# machine's libpq (libpq-dev), as a whole process too.
probe=$work/native/bin/db_bench_pipeline_probe

eval "$("$root/scripts/pg-sandbox.sh" start "${TARPELO_PG_DIR:-/tmp/pg-db}" "${PGPORT:-55441}")"
export PGPORT PGHOST PGUSER PGPASSWORD
db=tarpelo_whole
psql -q -X -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null

# The program's folder: Tarpelo.exe, libpq.dll, its settings and Update\SQL.zip.
app=$work/whole-app
rm -rf "$app"
mkdir -p "$app/Update"
cp "$work/win/bin/Tarpelo.exe" "$libpq/libpq.dll" "$app/"
printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=%s\r\nUser_Name=postgres\r\nPort=%s\r\nSSLMode=disable\r\n[Backup]\r\nAtivo=0\r\n' \
  "$db" "$PGPORT" >"$app/Tarpelo.ini"
script=$work/whole.sql
python3 "$here/gen_script.py" rows "$script" "$rows"
python3 - "$script" "$app/Update/SQL.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[1], "001_linhas.sql")
PY

# A prefix of its own, with a wineserver that stays up between runs and serves nothing else.
export WINEPREFIX=$work/whole-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true  # creates the prefix
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true; stop_hogs' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true  # its services start now, not in a measured run
# The prefix's wineserver works in /tmp/.wine-UID/server-DEV-INODE, named after the prefix.
ws_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
ws_pid=""
for p in $(pgrep wineserver); do
  case $(readlink "/proc/$p/cwd" 2>/dev/null) in */"$ws_dir") ws_pid=$p ;; esac
done
[ -n "$ws_pid" ] || { echo "no wineserver found" >&2; exit 1; }
clk=$(getconf CLK_TCK)
ws_ticks() { awk '{print $14, $15}' "/proc/$ws_pid/stat"; }  # utime stime

hogs=()
start_hogs() {
  local n=${HOGS:-$(nproc)}
  for _ in $(seq "$n"); do
    (while :; do :; done) &
    hogs+=($!)
  done
}
stop_hogs() {
  local p
  for p in "${hogs[@]+"${hogs[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hogs[@]+"${hogs[@]}"}"; do wait "$p" 2>/dev/null || true; done
  hogs=()
}

# One run of a command: "wall user system ws_user ws_system launch_epoch" (seconds).
measure() {
  local t0 t1 w0 w1
  read -r -a w0 <<<"$(ws_ticks)"
  t0=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$work/time.out" "$@" </dev/null >"$work/last.out" 2>&1 || true
  t1=$(date +%s%N)
  read -r -a w1 <<<"$(ws_ticks)"
  read -r u s <"$work/time.out"
  echo "$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc) $u $s" \
    "$(echo "scale=2; (${w1[0]} - ${w0[0]}) / $clk" | bc) $(echo "scale=2; (${w1[1]} - ${w0[1]}) / $clk" | bc)" \
    "$(echo "scale=3; $t0 / 1000000000" | bc)"
}

run_tarpelo=(env -C "$app" "$wine" "$app/Tarpelo.exe" /executar)
run_psql=("$wine" "$libpq/psql.exe" -q -X -h 127.0.0.1 -p "$PGPORT" -d "$db" -f "Z:$script")
run_native=("$probe" "$script" "$db" 1000)

# The statements' span on the server's clock, and its first and last instant (epoch seconds).
server_span() {
  psql -XAt -d "$db" -F ' ' -c \
    "select extract(epoch from min(t0)), extract(epoch from max(t1)), extract(epoch from max(t1) - min(t0)) from bench_r"
}
check_rows() {
  local n
  n=$(psql -XAt -d "$db" -c "select count(*) from bench_r where n = id + 1 and v like '%-'")
  [ "$n" = "$rows" ] || { echo "   wrong table after the run: $n of $rows rows updated" >&2; cat "$work/last.out" >&2; exit 1; }
}

# Best wall time of RUNS runs of a program; prints the best run's figures and, for Tarpelo,
# its breakdown: "wall user sys ws_user ws_sys launch first last span".
best_of() {
  local program=$1 best="" line wall
  for _ in $(seq "$runs"); do
    rm -f "$app/Tarpelo.log" "$app/Tarpelo.log.1"
    local -n command="run_$program"
    line=$(measure "${command[@]}")
    check_rows
    line="$line $(server_span)"
    [ "$program" = tarpelo ] && cp "$app/Tarpelo.log" "$work/whole-last.log"
    wall=${line%% *}
    if [ -z "$best" ] || [ "$(echo "$wall < ${best%% *}" | bc)" = 1 ]; then
      best=$line
      [ "$program" = tarpelo ] && cp "$app/Tarpelo.log" "$work/whole-best.log"
    fi
  done
  echo "$best"
}

# "rate  client-µs/statement (process user+sys, wineserver user+sys)" of one best line.
describe() {
  read -r wall u s wu ws _ <<<"$1"
  printf '%6.2f s, %6d statements/s; client %5.1f µs/statement (process %.2f user + %.2f sys, wineserver %.2f user + %.2f sys)' \
    "$wall" "$(echo "$statements / $wall" | bc)" "$(echo "($u + $s + $wu + $ws) * 1000000 / $statements" | bc -l)" \
    "$u" "$s" "$wu" "$ws"
}

# Where the seconds outside the statements went, from the log of the best run.
breakdown() {
  python3 - "$1" "$work/whole-best.log" <<'PY'
import datetime, re, sys
wall, u, s, wu, ws, launch, first, last, span = map(float, sys.argv[1].split())
events = {}
for line in open(sys.argv[2], encoding="utf-8"):
    m = re.match(r"(\S+) \[\d+\] (\S+)", line)
    if m:
        events.setdefault(m.group(2), datetime.datetime.fromisoformat(m.group(1)).timestamp())
end = launch + wall
t = [("start-up to the run's first log line", launch, events["execucao.inicio"]),
     ("connecting, unpacking (to execucao.arquivo)", events["execucao.inicio"], events["execucao.arquivo"]),
     ("before the first statement (hash, validation)", events["execucao.arquivo"], first),
     ("the statements (server's clock)", first, last),
     ("after the last statement (to execucao.fim)", last, events["execucao.fim"]),
     ("the end (to the process's exit)", events["execucao.fim"], end)]
for name, a, b in t:
    print(f"      {name:<48} {b - a:7.3f} s")
print(f"      outside the statements: {wall - span:.3f} s of {wall:.3f} s (goal <= 1 s)")
PY
}

python3 - <<'PY' "$statements"
import sys; print(f"whole process, {int(sys.argv[1]):,} statements (INSERT + UPDATE by primary key per row), synchronous_commit off")
PY
report() {  # LABEL
  local t p n
  t=$(best_of tarpelo)
  p=$(best_of psql)
  n=$(best_of native)
  printf '   %s\n' "$1"
  printf '   Tarpelo.exe /executar : %s\n' "$(describe "$t")"
  printf '   psql.exe -f           : %s\n' "$(describe "$p")"
  printf '   native pipelined libpq: %6.2f s (the limit: no Wine, no file, no checks)\n' "${n%% *}"
  printf '   ratio Tarpelo / psql  : %s (goal >= 4); client time %s µs/statement (goal <= 40)\n' \
    "$(echo "scale=2; ${p%% *} / ${t%% *}" | bc)" \
    "$(read -r _ u s wu ws _ <<<"$t"; echo "scale=1; ($u + $s + $wu + $ws) * 1000000 / $statements" | bc)"
  printf '   Tarpelo / native limit: %s times its wall time (goal <= 1.5)\n' "$(echo "scale=2; ${t%% *} / ${n%% *}" | bc)"
  breakdown "$t"
}
for phase in ${PHASES:-idle hogs}; do
  case $phase in
    idle) report "idle" ;;
    hogs)
      start_hogs
      report "with a busy loop on each of ${#hogs[@]} cores"
      stop_hogs
      ;;
  esac
done
