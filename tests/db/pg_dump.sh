#!/bin/bash
# Dumps a sandbox database in plain format for the tests, which start it through Wine's
# start /unix and cannot wait for it: pg_dump.sh DATABASE OUT. The server and the user come
# from PGHOST, PGPORT, PGUSER and PGPASSWORD. OUT appears whole, with OUT.done after it
# (holding pg_dump's exit code) and OUT.err holding what it wrote on standard error.
out=$2
# The program's own history of runs (schema tarpelo) is left out: the tests compare the
# shop's data.
pg_dump --no-password --exclude-schema=tarpelo -f "$out.part" "$1" 2>"$out.err"
code=$?
mv -f "$out.part" "$out" 2>/dev/null
echo "$code" >"$out.done"
