#!/usr/bin/env bash
# The encoding matrix (bench/db/encodings.py says what it prints): 13 encodings, each text
# saved as UTF-8, UTF-8 with a mark, UTF-16 LE and its legacy bytes, run into a UTF8 and a
# LATIN1 database by native psql -f (one file at a time, PGCLIENTENCODING=UTF8 unless the file
# sets its own) and by the real Tarpelo.com /executar (all 52 files in one SQL.zip).
#   bench/db/encodings.sh
# Environment: PGPORT, PGHOST, PGUSER, PGPASSWORD of the sandbox (scripts/pg-sandbox.sh),
# BUILD (a Windows build with Tarpelo.exe and Tarpelo.com; default build/win64),
# TARPELO_LIBPQ_DIR (else scripts/build-libpq.sh), TARPELO_BENCH_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/db
build=${BUILD:-$root/build/win64}
work=${TARPELO_BENCH_DIR:-/tmp/tarpelo-bench-encodings}
libpq=${TARPELO_LIBPQ_DIR:-$("$root/scripts/build-libpq.sh")}
rm -rf "$work"
mkdir -p "$work"
python3 "$here/encodings.py" gen "$work/sql"

psql_() { psql -X -q "$@"; }
for encoding in UTF8 LATIN1; do
  lower=$(echo "$encoding" | tr 'A-Z' 'a-z')
  for who in psql tarpelo; do
    db=encoding_${who}_$lower
    psql_ -d postgres -c "drop database if exists $db" \
      -c "create database $db template template0 encoding '$encoding' locale 'C'" >/dev/null
    psql_ -d "$db" -c "create table matriz (codificacao text, forma text, texto text)" >/dev/null
  done
  for file in "$work"/sql/*.sql; do
    PGCLIENTENCODING=UTF8 psql_ -d "encoding_psql_$lower" -f "$file" >/dev/null 2>&1 || true
  done

  app=$work/app-$lower
  mkdir -p "$app/Update"
  cp "$build/bin/Tarpelo.exe" "$build/bin/Tarpelo.com" "$libpq/libpq.dll" "$app/"
  printf '[Conexao]\r\nServer=127.0.0.1\r\nDatabase=%s\r\nUser_Name=%s\r\nPort=%s\r\nSSLMode=disable\r\n[Backup]\r\nAtivo=0\r\n' \
    "encoding_tarpelo_$lower" "${PGUSER:-postgres}" "$PGPORT" >"$app/Tarpelo.ini"
  python3 - "$work/sql" "$app/Update/SQL.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(sys.argv[1])):
        z.write(os.path.join(sys.argv[1], name), name)
PY
  (cd "$app" && "$root/scripts/wine-run.sh" "$app/Tarpelo.com" /executar /relatorio:relatorio.json >"$app/saida.txt" 2>&1) || true
  python3 "$here/encodings.py" compare "encoding_psql_$lower" "encoding_tarpelo_$lower" "$encoding"
  echo "Tarpelo's output, log and report in $app"
  echo
done
