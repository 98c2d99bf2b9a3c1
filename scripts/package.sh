#!/usr/bin/env bash
# Makes the folders a shop receives: dist/Tarpelo-<arch>/ with Tarpelo.exe, its console
# companion Tarpelo.com, the matching libpq.dll (OpenSSL linked into it), pg_dump.exe and
# pg_restore.exe (the copy before each run and its restore) and an example settings file.
# Checks that none needs a DLL beyond those every Windows has (all are linked statically)
# and, for the two tools, the libpq.dll beside them.
# Usage: package.sh [x86_64|i686 ...]   (default: both)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=${TARPELO_BUILD_ROOT:-$REPO/build}
archs=("$@"); [ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)

# DLLs that ship with Windows; anything else would have to travel with the program.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|comctl32|comdlg32|ole32|oleaut32|ws2_32|crypt32|secur32|msvcrt|shlwapi|uxtheme|version|psapi|imm32|winmm|bcrypt|dwmapi|shcore)\.dll$'

# check_imports FILE TRIPLE [EXTRA]: EXTRA, a pattern of further DLL names that travel along.
check_imports() {
  local file=$1 triple=$2 extra=${3:-} bad
  bad=$("$triple-objdump" -p "$file" | awk '/DLL Name:/ {print tolower($3)}' | grep -Ev "$system_dlls" || true)
  [ -z "$extra" ] || bad=$(grep -Evx "$extra" <<<"$bad" || true)
  if [ -n "$bad" ]; then echo "$file needs DLLs Windows does not have: $bad" >&2; return 1; fi
}

for arch in "${archs[@]}"; do
  triple=$arch-w64-mingw32
  build=$BUILD_ROOT/package-$arch
  libpq=$("$REPO/scripts/build-libpq.sh" "$arch")
  cmake -S "$REPO" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF -DTARPELO_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$triple.cmake" >/dev/null
  cmake --build "$build" -j"${TARPELO_JOBS:-2}" --target Tarpelo TarpeloCom >/dev/null
  out=$REPO/dist/Tarpelo-$arch
  rm -rf "$out"; mkdir -p "$out"
  cp "$build/bin/Tarpelo.exe" "$build/bin/Tarpelo.com" "$libpq/libpq.dll" "$libpq/pg_dump.exe" \
    "$libpq/pg_restore.exe" "$out/"
  "$triple-strip" "$out/Tarpelo.exe" "$out/Tarpelo.com" "$out/pg_dump.exe" "$out/pg_restore.exe"
  cp "$REPO/demo/Tarpelo.ini.example" "$out/"
  check_imports "$out/Tarpelo.exe" "$triple"
  check_imports "$out/Tarpelo.com" "$triple"
  check_imports "$out/libpq.dll" "$triple"
  # The PostgreSQL tools may need libpq.dll beside them, and nothing else.
  check_imports "$out/pg_dump.exe" "$triple" 'libpq\.dll'
  check_imports "$out/pg_restore.exe" "$triple" 'libpq\.dll'
  machine=$("$triple-objdump" -f "$out/Tarpelo.exe" | awk -F'architecture: ' '/architecture/ {print $2}' | cut -d, -f1)
  # The companion must be a console program of the same architecture, or cmd.exe would not wait.
  subsystem=$("$triple-objdump" -p "$out/Tarpelo.com" | awk '/^Subsystem/ {print $NF}')
  [ "$subsystem" = "CUI)" ] || { echo "$out/Tarpelo.com is not a console program" >&2; exit 1; }
  com_machine=$("$triple-objdump" -f "$out/Tarpelo.com" | awk -F'architecture: ' '/architecture/ {print $2}' | cut -d, -f1)
  [ "$com_machine" = "$machine" ] || { echo "$out/Tarpelo.com is $com_machine, Tarpelo.exe is $machine" >&2; exit 1; }
  # The tools must match the program's architecture, or the copy before a run fails at the shop.
  for tool in pg_dump.exe pg_restore.exe; do
    tool_machine=$("$triple-objdump" -f "$out/$tool" | awk -F'architecture: ' '/architecture/ {print $2}' | cut -d, -f1)
    [ "$tool_machine" = "$machine" ] || { echo "$out/$tool is $tool_machine, Tarpelo.exe is $machine" >&2; exit 1; }
  done
  echo "$out: Tarpelo.exe and Tarpelo.com ($machine) and libpq.dll need only system DLLs; pg_dump.exe and pg_restore.exe only those and libpq.dll"
done
