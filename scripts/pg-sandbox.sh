#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on loopback with SCRAM password authentication.
#   pg-sandbox.sh start DIR [PORT]   creates (if needed) and starts it; prints shell exports
#   pg-sandbox.sh stop DIR           stops it
#   pg-sandbox.sh destroy DIR        stops it and removes DIR
# The superuser is "postgres"; its password is TARPELO_PG_PASSWORD (default below).
set -euo pipefail

cmd=${1:?usage: pg-sandbox.sh start|stop|destroy DIR [PORT]}
dir=${2:?usage: pg-sandbox.sh start|stop|destroy DIR [PORT]}
port=${3:-${PGPORT:-55432}}
password=${TARPELO_PG_PASSWORD:-sandbox-secret}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

as_pg() { if [ "$(id -un)" = root ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

case "$cmd" in
start)
  mkdir -p "$dir"
  [ "$(id -un)" = root ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    pwfile=$(mktemp); printf '%s\n' "$password" > "$pwfile"; chmod 644 "$pwfile"
    as_pg "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" -A scram-sha-256 -E UTF8 \
      --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; rm -f "$pwfile"; exit 1; }
    rm -f "$pwfile"
    cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  fi
  if ! as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
  fi
  echo "export PGPORT=$port PGHOST=127.0.0.1 PGUSER=postgres PGPASSWORD='$password'"
  ;;
stop)
  [ -f "$dir/data/PG_VERSION" ] && as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  ;;
destroy)
  [ -f "$dir/data/PG_VERSION" ] && as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
