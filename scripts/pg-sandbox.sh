#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on loopback with SCRAM password authentication.
#   pg-sandbox.sh start DIR [PORT]       creates (if needed) and starts it; prints shell exports
#   pg-sandbox.sh start-tls DIR [PORT]   the same with TLS on and only hostssl lines, so a
#                                        client without encryption is refused; the script
#                                        makes a throwaway authority (DIR/tls/ca.crt), the
#                                        server's certificate for "localhost" signed by it,
#                                        and a second authority that signed nothing
#                                        (DIR/tls/other-ca.crt); prints shell exports
#   pg-sandbox.sh stop DIR               stops it
#   pg-sandbox.sh destroy DIR            stops it and removes DIR
# The superuser is "postgres"; its password is TARPELO_PG_PASSWORD (default below).
set -euo pipefail
# Started from a test under Wine, the script may inherit a PATH without the system folders.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

cmd=${1:?usage: pg-sandbox.sh start|stop|destroy DIR [PORT]}
dir=${2:?usage: pg-sandbox.sh start|stop|destroy DIR [PORT]}
port=${3:-${PGPORT:-55432}}
password=${TARPELO_PG_PASSWORD:-sandbox-secret}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

as_pg() { if [ "$(id -un)" = root ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# An authority's certificate and key: make_authority NAME "Common Name"
make_authority() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -keyout "$1.key" -out "$1.crt" -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# The certificates of a TLS sandbox, in DIR/tls, and the server's settings that use them.
setup_tls() {
  local tls=$dir/tls
  mkdir -p "$tls"
  (
    cd "$tls"
    make_authority ca "Tarpelo sandbox CA"
    make_authority other-ca "Tarpelo other CA"
    rm -f other-ca.key
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 1 -days 3650 \
      -extfile server.ext -out server.crt 2>/dev/null
    rm -f server.csr server.ext ca.key
    chmod 644 ca.crt other-ca.crt server.crt
    chmod 600 server.key
  )
  [ "$(id -un)" = root ] && chown -R postgres:postgres "$tls"
  cat >> "$dir/data/postgresql.conf" <<CONF
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
CONF
  # Encrypted connections only: a client without TLS finds no line for it.
  cat > "$dir/data/pg_hba.conf" <<HBA
hostssl all all 127.0.0.1/32 scram-sha-256
hostssl all all ::1/128 scram-sha-256
HBA
}

case "$cmd" in
start|start-tls)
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
    [ "$cmd" = start-tls ] && setup_tls
  fi
  if ! as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
  fi
  if [ "$cmd" = start-tls ]; then
    echo "export TARPELO_PG_TLS_PORT=$port TARPELO_PG_TLS_DIR='$dir/tls'"
  else
    echo "export PGPORT=$port PGHOST=127.0.0.1 PGUSER=postgres PGPASSWORD='$password'"
  fi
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
