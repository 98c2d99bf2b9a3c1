# Sourced by the run scripts: a virtual display, a Wine prefix and a PostgreSQL sandbox,
# all torn down by tarpelo_env_stop. Expects $BUILD_ROOT to be set.

tarpelo_start_display() {
  if [ -n "${TARPELO_KEEP_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ]; then return; fi
  local fdfile; fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  TARPELO_XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -c 16 "$fdfile" | tr -dc 0-9)"
  rm -f "$fdfile"
  tarpelo_start_window_manager
  echo "virtual display $DISPLAY"
}

# A desktop always has a window manager, and Wine behaves differently without one: a managed
# window that hides or closes waits seconds for an answer no one gives. So the virtual display
# gets one too (a display that has one already keeps it), and the tests, benchmarks and pictures see windows as a user does.
tarpelo_start_window_manager() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
  openbox --sm-disable >/dev/null 2>&1 &
  TARPELO_WM_PID=$!
  # Ready once it has claimed the screen (the EWMH check window on the root).
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "the window manager (openbox) did not start on $DISPLAY" >&2
  return 1
}

tarpelo_start_wine() {
  export WINEPREFIX=${WINEPREFIX:-$BUILD_ROOT/wineprefix}
  export WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  # The first start creates the prefix (a few seconds); later runs reuse it.
  "$REPO/scripts/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 || true
}

tarpelo_start_pg() {
  local port=${TARPELO_PG_PORT:-55432}
  eval "$("$REPO/scripts/pg-sandbox.sh" start "$BUILD_ROOT/pg" "$port")"
  export PGPORT PGHOST PGUSER PGPASSWORD
  # Lets the restart test stop and start this very server in the middle of a pass.
  export TARPELO_PG_DIR=$BUILD_ROOT/pg
  echo "PostgreSQL sandbox on 127.0.0.1:$PGPORT"
}

# A second server that accepts only TLS, for the connection's TLS tests: its port and
# certificate folder reach the tests as TARPELO_PG_TLS_PORT and TARPELO_PG_TLS_DIR.
tarpelo_start_pg_tls() {
  local port=${TARPELO_PG_TLS_PORT:-55442}
  eval "$("$REPO/scripts/pg-sandbox.sh" start-tls "$BUILD_ROOT/pg-tls" "$port")"
  export TARPELO_PG_TLS_PORT TARPELO_PG_TLS_DIR
  echo "PostgreSQL TLS-only sandbox on 127.0.0.1:$TARPELO_PG_TLS_PORT"
}

tarpelo_env_stop() {
  "$REPO/scripts/pg-sandbox.sh" stop "$BUILD_ROOT/pg" >/dev/null 2>&1 || true
  "$REPO/scripts/pg-sandbox.sh" stop "$BUILD_ROOT/pg-tls" >/dev/null 2>&1 || true
  if [ -n "${WINEPREFIX:-}" ]; then
    local ws; ws=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    WINEPREFIX=$WINEPREFIX "$ws" -k >/dev/null 2>&1 || true
  fi
  [ -n "${TARPELO_WM_PID:-}" ] && kill "$TARPELO_WM_PID" 2>/dev/null || true
  [ -n "${TARPELO_XVFB_PID:-}" ] && kill "$TARPELO_XVFB_PID" 2>/dev/null || true
}
