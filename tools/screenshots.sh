#!/usr/bin/env bash
# Writes docs/configure.png and docs/about.png: the configuration dialog (CDVDconfigure) and the
# about box (CDVDabout) of the win32 spindle.dll, each shown by probe.exe under Wine on an Xvfb
# display of its own, with a small disc image set as the drive's image, and captured window by
# window. Wine runs in a prefix of its own (build/screenshots/wineprefix) that draws its own
# window frames, since there is no window manager.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
work="$top/build/screenshots"
export SPINDLE_WINEPREFIX="$work/wineprefix"
export WINEPREFIX="$SPINDLE_WINEPREFIX"
probe="$top/build/win32/bin/probe.exe"
dll="$top/build/win32/plugins/spindle.dll"
[ -f "$probe" ] && [ -f "$dll" ] || {
  echo "screenshots: build the win32 preset first (make build-win32)" >&2
  exit 1
}

xvfb_pid=
show_pid=
cleanup() {
  if [ -n "$show_pid" ]; then kill "$show_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo"
rm -f "$fifo"
export DISPLAY=":$display_number"

mkdir -p "$work"
tools/wine-run.sh reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
# The image the dialog shows, at a short path of the prefix's drive C:.
mkdir -p "$work/disc" "$WINEPREFIX/drive_c/images"
printf 'Spindle demo disc\n' >"$work/disc/README.TXT"
genisoimage -quiet -V SPINDLE_DEMO -o "$WINEPREFIX/drive_c/images/demo.iso" "$work/disc"

# capture EXPORT CAPTION OUT: shows the dialog, waits for its window, captures it, closes it.
capture() {
  local export_name=$1 caption=$2 png=$3 id= i
  tools/wine-run.sh "$probe" show "$(echo "Z:$dll" | tr / '\\')" "$export_name" \
    'C:\images\demo.iso' >/dev/null 2>&1 &
  show_pid=$!
  for i in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || {
    echo "screenshots: no window \"$caption\" appeared" >&2
    exit 1
  }
  sleep 1 # let it paint
  import -window "$id" "$work/capture.png"
  convert "$work/capture.png" -strip "$png"
  # Esc closes the dialog as a user would; should it stay, the process is ended.
  xdotool windowfocus --sync "$id" key Escape 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$show_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$show_pid" 2>/dev/null || true
  wait "$show_pid" 2>/dev/null || true
  show_pid=
  echo "screenshots: wrote ${png#"$top"/} ($(identify -format '%wx%h' "$png"))"
}

mkdir -p docs
capture CDVDconfigure CDVDconfigure "$top/docs/configure.png"
capture CDVDabout CDVDabout "$top/docs/about.png"
wineserver -w
