#!/usr/bin/env bash
# Runs the tests of the given presets (native-asan, win32, win64, ...) or build folders with CTest;
# CTEST_ARGS adds arguments (for instance "-R iso"). The Windows
# presets run under Wine; when no display is set, an Xvfb display is started for them and
# stopped (by its process id) when the tests are done.
#
# CTest's own output goes to build/logs/tests-PRESET.log; a failed test's output is shown in
# full. Each suite ends with one line "PRESET: N passed, N failed, N skipped", and
# SUMMARY_FILE, when set, gets that line too (make test gathers them into its summary).
# Natively a test is one GoogleTest case; under Wine it is one test program.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
logs="$top/build/logs"
mkdir -p "$logs"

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

# The full output of each failed test, from CTest's record of the run in the build folder.
show_failures() {
  local dir=$1 failed=$dir/Testing/Temporary/LastTestsFailed.log name
  [ -f "$failed" ] || return 0
  while IFS= read -r name; do
    name=${name#*:}
    echo "---- $name"
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, "Testing: ") + 9) == name { on = 1 }
      on { print }
      on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
    ' "$dir/Testing/Temporary/LastTest.log"
  done <"$failed"
}

# The counts of CTest's summary: "N% tests passed, F tests failed out of T" and the tests it
# lists as skipped.
counts() {
  local log=$1 total failed skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  if [ -z "$total" ]; then
    echo "0 passed, 1 failed, 0 skipped (no tests ran: see $log)"
    return
  fi
  echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}

status=0
for preset in "$@"; do
  name=$(basename "$preset")
  log="$logs/tests-$name.log"
  echo "== tests of $preset (log: ${log#"$top"/})"
  jobs=$(nproc)
  case $name in *win*) jobs=$(( jobs > 4 ? 4 : jobs )) ;; esac
  if [ -d "$preset" ]; then
    dir=$preset
    ctest --test-dir "$preset" --output-on-failure -j "$jobs" ${CTEST_ARGS:-} >"$log" 2>&1 || status=1
  else
    dir="$top/build/$preset"
    ctest --preset "$preset" -j "$jobs" ${CTEST_ARGS:-} >"$log" 2>&1 || status=1
  fi
  if grep -q 'tests failed out of' "$log" && ! grep -q ', 0 tests failed out of' "$log"; then
    show_failures "$dir"
    sed -n '/^The following tests FAILED:/,$p' "$log"
  elif ! grep -q 'tests failed out of' "$log"; then
    tail -n 30 "$log"
  fi
  line="$name: $(counts "$log")"
  echo "$line"
  [ -z "${SUMMARY_FILE:-}" ] || echo "$line" >>"$SUMMARY_FILE"
done
exit $status
