#!/usr/bin/env bash
# Runs the tests of the given presets (native-asan, win32, win64, ...) or build folders with CTest;
# CTEST_ARGS adds arguments (for instance "-R iso"). The Windows
# presets run under Wine; when no display is set, an Xvfb display is started for them and
# stopped (by its process id) when the tests are done.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

xvfb_pid=
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop_xvfb EXIT

needs_display=0
for preset in "$@"; do
  case $(basename "$preset") in *win*) needs_display=1 ;; esac
done

if [ "$needs_display" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r display_number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display_number"
fi

status=0
for preset in "$@"; do
  echo "== tests of $preset"
  jobs=$(nproc)
  case $(basename "$preset") in *win*) jobs=$(( jobs > 4 ? 4 : jobs )) ;; esac
  if [ -d "$preset" ]; then
    ctest --test-dir "$preset" --output-on-failure -j "$jobs" ${CTEST_ARGS:-} || status=1
  else
    ctest --preset "$preset" -j "$jobs" ${CTEST_ARGS:-} || status=1
  fi
done
exit $status
