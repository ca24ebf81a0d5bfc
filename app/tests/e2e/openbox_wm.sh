#!/bin/sh
# openbox, a reparenting window manager as users run, in the place of the test window manager
# of run_with_desktop.sh: with --background it starts openbox on $DISPLAY and, once openbox
# manages the screen (it has set _NET_SUPPORTING_WM_CHECK on the root window), prints its pid.
if [ "${1:-}" != --background ]; then
  exec openbox --sm-disable
fi
openbox --sm-disable >/dev/null 2>&1 &
pid=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
echo "$pid"
