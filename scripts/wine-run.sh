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
# Windows are managed as on a desktop: the display has a window manager (test-env.sh starts
# one beside Xvfb). A prefix made by an older version of this script may still say otherwise.
if grep -qs '"Managed"="N"' "$WINEPREFIX/user.reg"; then
  "$wine" reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
fi
# A console program whose standard input is a terminal can stall under Wine.
exec "$wine" "$@" </dev/null
