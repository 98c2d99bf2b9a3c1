#!/usr/bin/env bash
# Makes what a shop receives, for each architecture: the folder dist/Tarpelo-<arch>/, the
# archive dist/Tarpelo-<version>-<arch>.zip holding one folder Tarpelo\ with the programs, the
# settings example and LEIAME.txt, and the same files as a Windows Installer package for the
# tools fleets use, dist/Tarpelo-<version>-x64.msi (x86 for i686; scripts/make-msi.sh), which
# is installed, upgraded and uninstalled under Wine's msiexec (scripts/msi-check.sh, x64: this
# kernel runs no 32-bit code); then dist/SHA256SUMS for the archives and packages. Checks that every
# file is there, that each program needs no DLL beyond Windows' own and the ones shipped
# beside it, and that the archive unpacks with the system's own tools to the same bytes.
# Usage: package.sh [x86_64|i686 ...]   (default: both)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=${TARPELO_BUILD_ROOT:-$REPO/build}
DIST=$REPO/dist
archs=("$@"); [ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)

# Every program the release ships, one line each: its name and where it comes from,
# "build:<target>" (this project's build) or "postgres" (the cross-built PostgreSQL folder
# that scripts/build-libpq.sh prints).
shipped_programs=(
  "Tarpelo.exe build:Tarpelo"
  "Tarpelo.com build:TarpeloCom"
  "libpq.dll postgres"
  "pg_dump.exe postgres"
  "pg_restore.exe postgres"
)
# Texts beside the programs: the name in the package and the file in the repository.
shipped_texts=(
  "Tarpelo.ini.example demo/Tarpelo.ini.example"
  "LEIAME.txt docs/LEIAME.txt"
)

# DLLs that ship with Windows; anything else would have to travel with the program.
system_dlls='kernel32|user32|gdi32|advapi32|shell32|comctl32|comdlg32|ole32|oleaut32|ws2_32|crypt32|secur32|msvcrt|shlwapi|uxtheme|version|psapi|imm32|winmm|bcrypt|dwmapi|shcore'

fail() { echo "package: $*" >&2; exit 1; }

# A program may import Windows' DLLs and the DLLs shipped beside it (never itself).
check_imports() {
  local file=$1 triple=$2 self dll bad=""
  self=$(basename "$file" | tr '[:upper:]' '[:lower:]')
  for dll in $("$triple-objdump" -p "$file" | awk '/DLL Name:/ {print tolower($3)}'); do
    [[ $dll =~ ^($system_dlls)\.dll$ ]] && continue
    [[ $dll != "$self" && " ${shipped_dlls[*]} " == *" $dll "* ]] && continue
    bad+=" $dll"
  done
  [ -z "$bad" ] || fail "$(basename "$file") needs DLLs neither Windows nor the package has:$bad"
}

machine_of() { "$1-objdump" -f "$2" | awk -F'architecture: ' '/architecture/ {print $2}' | cut -d, -f1; }

# What Notepad shows right: UTF-8 with its mark and CRLF line ends (LEIAME.txt), or at least
# CRLF (the settings example, read by the program too, stays without a mark).
to_windows_text() {
  local from=$1 to=$2 mark=$3
  { [ "$mark" = mark ] && printf '\xEF\xBB\xBF'; sed 's/\r$//; s/$/\r/' "$from"; } >"$to"
}

check_windows_text() {
  local file=$1 mark=$2 lines crlf
  iconv -f UTF-8 -t UTF-8 "$file" >/dev/null 2>&1 || fail "$(basename "$file") is not UTF-8"
  if [ "$mark" = mark ]; then
    [ "$(head -c3 "$file" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$(basename "$file") has no UTF-8 mark"
  fi
  lines=$(wc -l <"$file"); crlf=$(grep -c $'\r$' "$file" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$(basename "$file"): $crlf of $lines lines end in CRLF"
}

# A zip with one folder, entries in name order, stamped with the files' own times.
make_zip() {
  python3 - "$1" "$2" <<'EOF'
import os, sys, zipfile
zip_path, root = sys.argv[1], sys.argv[2]
parent, top = os.path.dirname(root), os.path.basename(root)
with zipfile.ZipFile(zip_path + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.write(root, top + "/")
    for name in sorted(os.listdir(root)):
        z.write(os.path.join(root, name), top + "/" + name)
os.replace(zip_path + ".part", zip_path)
EOF
}

# The archive holds exactly Tarpelo/ and the expected files, and both system tools unpack it
# to the folder's bytes.
check_zip() {
  local zip=$1 folder=$2 expected listed tool tmp
  expected=$(printf 'Tarpelo/\n'; for f in "${files[@]}"; do printf 'Tarpelo/%s\n' "$f"; done | sort)
  listed=$(unzip -Z1 "$zip" | sort)
  [ "$listed" = "$expected" ] || fail "$(basename "$zip") holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"
  unzip -tq "$zip" >/dev/null || fail "unzip -t refuses $(basename "$zip")"
  for tool in unzip bsdtar; do
    tmp=$(mktemp -d)
    if [ $tool = unzip ]; then unzip -q "$zip" -d "$tmp"; else bsdtar -xf "$zip" -C "$tmp"; fi
    for f in "${files[@]}"; do
      cmp -s "$tmp/Tarpelo/$f" "$folder/$f" || { rm -rf "$tmp"; fail "$tool unpacks $f from $(basename "$zip") differently"; }
    done
    rm -rf "$tmp"
  done
}

mkdir -p "$DIST"
made=()
for arch in "${archs[@]}"; do
  triple=$arch-w64-mingw32
  build=$BUILD_ROOT/package-$arch
  # TARPELO_POSTGRES_DIR_<arch>: an already built PostgreSQL folder, instead of asking the cache.
  pgvar=TARPELO_POSTGRES_DIR_$arch
  libpq=${!pgvar:-$("$REPO/scripts/build-libpq.sh" "$arch")}
  cmake -S "$REPO" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARPELO_TESTS=OFF -DTARPELO_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$triple.cmake" >/dev/null
  version=$(tr -d '\r\n' <"$build/version.txt")
  targets=(); files=(); shipped_dlls=()
  for entry in "${shipped_programs[@]}"; do
    read -r name source <<<"$entry"
    files+=("$name")
    case $source in build:*) targets+=("${source#build:}") ;; esac
    case $name in *.dll) shipped_dlls+=("$(echo "$name" | tr '[:upper:]' '[:lower:]')") ;; esac
  done
  cmake --build "$build" -j"${TARPELO_JOBS:-2}" --target "${targets[@]}" >/dev/null

  out=$DIST/Tarpelo-$arch
  rm -rf "$out"; mkdir -p "$out"
  for entry in "${shipped_programs[@]}"; do
    read -r name source <<<"$entry"
    case $source in
      build:*) cp "$build/bin/$name" "$out/"; "$triple-strip" "$out/$name" ;;
      postgres) cp "$libpq/$name" "$out/"; [[ $name == *.exe ]] && "$triple-strip" "$out/$name" ;;
      *) fail "unknown source $source for $name" ;;
    esac
  done
  for entry in "${shipped_texts[@]}"; do
    read -r name source <<<"$entry"
    files+=("$name")
    [ "$name" = LEIAME.txt ] && mark=mark || mark=none
    to_windows_text "$REPO/$source" "$out/$name" $mark
    check_windows_text "$out/$name" $mark
  done

  machine=$(machine_of "$triple" "$out/Tarpelo.exe")
  for entry in "${shipped_programs[@]}"; do
    read -r name _ <<<"$entry"
    [ -s "$out/$name" ] || fail "$out/$name is missing"
    check_imports "$out/$name" "$triple"
    [ "$(machine_of "$triple" "$out/$name")" = "$machine" ] || fail "$name is not $machine like Tarpelo.exe"
  done
  # The companion must be a console program, or cmd.exe would not wait for it.
  [ "$("$triple-objdump" -p "$out/Tarpelo.com" | awk '/^Subsystem/ {print $NF}')" = "CUI)" ] ||
    fail "$out/Tarpelo.com is not a console program"
  # The version resource carries the version the package is named after.
  # grep reads to the end: with -q it would stop early and strings would die of SIGPIPE.
  strings -el "$out/Tarpelo.exe" | grep -x "$version" >/dev/null || fail "Tarpelo.exe's version resource does not say $version"

  zip=$DIST/Tarpelo-$version-$arch.zip
  stage=$(mktemp -d)
  cp -p -r "$out" "$stage/Tarpelo"
  make_zip "$zip" "$stage/Tarpelo"
  rm -rf "$stage"
  check_zip "$zip" "$out"
  made+=("$(basename "$zip")")
  echo "$zip: ${files[*]} ($machine); programs need only Windows' DLLs and the package's own"

  [ "$arch" = x86_64 ] && msi_arch=x64 || msi_arch=x86
  msi=$DIST/Tarpelo-$version-$msi_arch.msi
  bash "$REPO/scripts/make-msi.sh" "$out" "$version" "$msi_arch" "$msi"
  listed=$(msiinfo export "$msi" File | awk -F'\t' 'NR > 3 {n = $3; sub(/.*\|/, "", n); print n}' | sort)
  [ "$listed" = "$(printf '%s\n' "${files[@]}" | sort)" ] || fail "$(basename "$msi") holds:"$'\n'"$listed"
  [ "$msi_arch" = x64 ] && bash "$REPO/scripts/msi-check.sh" "$out" "$version" "$msi"
  echo "$msi: the same files, installed into C:\\Tarpelo"
done

# One line per archive and package of this version, checked back at once.
(cd "$DIST" && sha256sum Tarpelo-"$version"-*.zip Tarpelo-"$version"-*.msi >SHA256SUMS &&
  sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
echo "$DIST/SHA256SUMS:"; cat "$DIST/SHA256SUMS"
