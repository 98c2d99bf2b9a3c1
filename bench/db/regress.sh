#!/usr/bin/env bash
# PostgreSQL's own regression scripts run by the script runner (ExecuteAll under Wine, through
# db_bench_exec) and by native psql -f, each into a fresh database of the sandbox server.
# Prints, per script, the statements the server received and the errors it raised for each
# program (read from the server's log, which logs every statement for these databases), and
# the agreement in the end.
#   bench/db/regress.sh [SCRIPT ...]      (names under src/test/regress/sql, without .sql;
#                                          default: the scripts with COPY ... FROM stdin)
# Environment: PGPORT, PGHOST, PGUSER, PGPASSWORD and TARPELO_PG_DIR of the sandbox
# (scripts/pg-sandbox.sh), BUILD (a Windows build with db_bench_exec; default build/win64),
# TARPELO_PG_SOURCE (an unpacked PostgreSQL source; else fetched with apt-get source).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/win64}
work=${TARPELO_BENCH_DIR:-/tmp/tarpelo-bench-regress}
mkdir -p "$work"
log=${TARPELO_PG_DIR:?the sandbox folder}/server.log
[ -f "$log" ] || { echo "no server log at $log" >&2; exit 1; }

source_dir=${TARPELO_PG_SOURCE:-}
if [ -z "$source_dir" ]; then
  source_dir=$(ls -d "$work"/postgresql-15*/ 2>/dev/null | head -1 || true)
  if [ -z "$source_dir" ]; then
    (cd "$work" && apt-get source -q --download-only postgresql-15 >/dev/null &&
      tar -xjf postgresql-15_*.orig.tar.bz2 --wildcards '*/src/test/regress/sql' '*/src/test/regress/data')
    source_dir=$(ls -d "$work"/postgresql-15*/ | head -1)
  fi
fi
sql=$source_dir/src/test/regress/sql
scripts=("$@")
[ ${#scripts[@]} -gt 0 ] || scripts=(copy2 copyselect generated rowsecurity privileges alter_table copy)

psql_() { psql -X -q -d postgres "$@"; }
# Every statement of the database's sessions reaches the log with the database's name.
psql_ -c "alter system set log_line_prefix = '%m [%p] db=%d '" -c "select pg_reload_conf()" >/dev/null

# What the server logged for database $1 after byte $2 of the log: its statements (first
# line, without a closing ";") into $3, and "statements errors" on the standard output.
count() {
  tail -c +"$(($2 + 1))" "$log" | grep -a "db=$1 " > "$3.log" || true
  grep -aE " LOG:  (statement|execute [^:]*): " "$3.log" | sed -E 's/.* LOG:  (statement|execute [^:]*): //; s/[[:space:]]*;?[[:space:]]*$//' > "$3" || true
  printf '%d %d\n' "$(wc -l < "$3")" "$(grep -ac ' ERROR:  ' "$3.log" || true)"
}

run() {  # program script -> "statements errors"
  local db="regress_$1_$2" size
  psql_ -c "drop database if exists $db" -c "create database $db template template0" \
    -c "alter database $db set log_statement = 'all'" >/dev/null
  size=$(stat -c %s "$log")
  # The scripts read their data files from the folders these name.
  export PG_ABS_SRCDIR=$source_dir/src/test/regress PG_ABS_BUILDDIR=$work PG_LIBDIR=$work PG_DLSUFFIX=.so
  if [ "$1" = psql ]; then
    (cd "$sql" && psql -X -q -d "$db" -f "$2.sql" >/dev/null 2>&1) || true
  else
    "$root/scripts/wine-run.sh" "$build/bin/db_bench_exec.exe" "Z:${sql//\//\\}\\$2.sql" "$db" pipelined >/dev/null 2>&1 || true
  fi
  sleep 0.5
  count "$db" "$size" "$work/$1-$2.statements"
  psql_ -c "drop database if exists $db" >/dev/null 2>&1 || true
}

# Statements one program sent and the other did not: psql's own commands (\copy, \d, ...)
# reach the server as queries the runner does not make.
printf '%-14s %18s %20s %12s %12s\n' script "psql stmts/errors" "runner stmts/errors" "psql only" "runner only"
same_s=0; same_e=0; same_seq=0
for s in "${scripts[@]}"; do
  read -r ps pe < <(run psql "$s")
  read -r ts te < <(run runner "$s")
  only_p=$(diff "$work/psql-$s.statements" "$work/runner-$s.statements" | grep -c '^<' || true)
  only_t=$(diff "$work/psql-$s.statements" "$work/runner-$s.statements" | grep -c '^>' || true)
  printf '%-14s %10s / %-6s %12s / %-6s %12s %12s\n' "$s" "$ps" "$pe" "$ts" "$te" "$only_p" "$only_t"
  [ "$ps" = "$ts" ] && same_s=$((same_s + 1))
  [ "$pe" = "$te" ] && same_e=$((same_e + 1))
  [ "$only_t" = 0 ] && same_seq=$((same_seq + 1))
done
psql_ -c "alter system reset log_line_prefix" -c "select pg_reload_conf()" >/dev/null
n=${#scripts[@]}
echo "same statement count: $same_s of $n; same error count: $same_e of $n; runner sent nothing psql did not: $same_seq of $n"
echo "statement lists (first lines) in $work/{psql,runner}-SCRIPT.statements"
