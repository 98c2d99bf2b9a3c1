#!/usr/bin/env bash
# Checks an x64 package under Wine's own msiexec, in a fresh prefix: a silent install with the
# connection's properties (Tarpelo.ini written, the password nowhere in the installer's log),
# an upgrade over an older version (programs replaced, one product left, Tarpelo.ini,
# Tarpelo.log and Update\ kept, the new properties not applied over the shop's file), and an
# uninstall (programs gone, those files left).
# Usage: msi-check.sh <folder the package was made of> <version> <package.msi>
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
folder=$1 version=$2 msi=$(readlink -f "$3")
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=${DISPLAY:-:97}
export WINEPREFIX=$(mktemp -d /tmp/tarpelo-msi.XXXXXX)
work=$(mktemp -d)
cleanup() { "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX" "$work"; }
trap cleanup EXIT
fail() { echo "msi-check: $*" >&2; exit 1; }

"$wine" wineboot -i >/dev/null 2>&1 || true
target=$WINEPREFIX/drive_c/Tarpelo
msiexec() { "$wine" msiexec "$@" </dev/null >/dev/null 2>&1; }
# A Linux path as Wine's Z: drive shows it.
winepath() { echo "Z:${2//\//\\}"; }

# An older version of the same programs, told apart by its LEIAME.txt.
mkdir "$work/old"
cp "$folder"/* "$work/old/"
echo "versão antiga" >"$work/old/LEIAME.txt"
bash "$REPO/scripts/make-msi.sh" "$work/old" 0.0.1 x64 "$work/old.msi"

password='s3gr3do da loja'
msiexec /i "$(winepath -w "$work/old.msi")" /qn /l*v "$(winepath -w "$work/install.log")" \
  SERVER=10.0.0.7 PORT=5433 DATABASE=loja USER=caixa "PASSWORD=$password" SSLMODE=require ||
  fail "the silent install failed: $(tail -5 "$work/install.log" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null)"
[ -f "$target/Tarpelo.exe" ] || fail "Tarpelo.exe was not installed in C:\\Tarpelo"
ini=$(iconv -f UTF-8 -t UTF-8 "$target/Tarpelo.ini" | tr -d '\r') || fail "no Tarpelo.ini was written"
for line in Server=10.0.0.7 Port=5433 Database=loja User_Name=caixa "Password=$password" SSLMode=require; do
  grep -qx -- "$line" <<<"$ini" || fail "Tarpelo.ini lacks $line:"$'\n'"$ini"
done
log=$(iconv -f UTF-16LE -t UTF-8 "$work/install.log" 2>/dev/null || cat "$work/install.log")
[ -n "$log" ] || fail "the installer wrote no log"
grep -q "s3gr3do" <<<"$log" && fail "the password is in the installer's log"
echo "msi-check: installed silently into C:\\Tarpelo; Tarpelo.ini written; the password is not in the log"

# What a shop has made of it meanwhile.
printf '\r\n; ajustado pela loja\r\n' >>"$target/Tarpelo.ini"
mkdir -p "$target/Update"
echo "registro" >"$target/Tarpelo.log"
echo "zip" >"$target/Update/SQL.zip"
kept() { cmp -s "$target/Tarpelo.log" <(echo registro) && cmp -s "$target/Update/SQL.zip" <(echo zip) &&
  grep -q "ajustado pela loja" "$target/Tarpelo.ini" && grep -q "Server=10.0.0.7" "$target/Tarpelo.ini"; }

msiexec /i "$(winepath -w "$msi")" /qn SERVER=10.9.9.9 || fail "the upgrade failed"
cmp -s "$target/LEIAME.txt" "$folder/LEIAME.txt" || fail "the upgrade did not replace the programs"
cmp -s "$target/Tarpelo.exe" "$folder/Tarpelo.exe" || fail "the upgrade did not install Tarpelo.exe"
kept || fail "the upgrade did not keep Tarpelo.ini, Tarpelo.log and Update\\"
products=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | grep -c 'DisplayName.*Tarpelo' || true)
[ "$products" = 1 ] || fail "$products products named Tarpelo are installed after the upgrade"
echo "msi-check: upgraded 0.0.1 to $version; Tarpelo.ini, Tarpelo.log and Update\\ kept"

msiexec /x "$(winepath -w "$msi")" /qn || fail "the uninstall failed"
[ ! -e "$target/Tarpelo.exe" ] || fail "the uninstall left Tarpelo.exe"
[ ! -e "$target/libpq.dll" ] || [ ! -e "$folder/libpq.dll" ] || fail "the uninstall left libpq.dll"
kept || fail "the uninstall did not leave Tarpelo.ini, Tarpelo.log and Update\\"
echo "msi-check: uninstalled; Tarpelo.ini, Tarpelo.log and Update\\ left"
