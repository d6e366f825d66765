#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix (build/wineprefix), creating the
# prefix on first use. CTest uses it as the emulator of the win32 and win64 builds.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${SPINDLE_WINEPREFIX:-$top/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono, no Gecko, no desktop menu entries: none is needed and none can be fetched.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export WINEARCH=win64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
