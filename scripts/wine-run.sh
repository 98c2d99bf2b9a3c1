#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and display.
# Used as CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the Windows tests through it.
set -euo pipefail
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX=${WINEPREFIX:-/tmp/tarpelo-wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export DISPLAY=${DISPLAY:-:97}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
fi
# With no window manager on the virtual display, every managed window that hides or closes
# waits about two seconds for one; unmanaged windows do not. A real desktop keeps its window
# manager (TARPELO_WINE_MANAGED=1).
if [ -z "${TARPELO_WINE_MANAGED:-}" ] && ! grep -qs '"Managed"="N"' "$WINEPREFIX/user.reg"; then
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
fi
# A console program whose standard input is a terminal can stall under Wine.
exec "$wine" "$@" </dev/null
