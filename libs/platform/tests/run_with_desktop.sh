#!/bin/sh
# Runs a test program on a private desktop of its own, so parallel runs never share one and
# nothing touches the user's session:
#   - an Xvfb display (a free number) managed by the test window manager (EWMH);
#   - a private D-Bus session, whose accessibility bus at-spi2-core starts on demand;
#   - a PulseAudio server with a null sink, whose monitor is the default source.
# Usage: run_with_desktop.sh <test window manager> <program> [arguments...]
#
# The program learns what came up from QV_TEST_X11, QV_TEST_A11Y and QV_TEST_PULSE (set to
# 1); what could not start is named in QV_TEST_DESKTOP_MISSING, and the tests that need
# it skip with that reason. scripts/bootstrap installs everything used here.
set -u
wm=$1
shift

dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop.XXXXXX") || exit 1
chmod 700 "$dir"
xvfb_pid="" wm_pid="" pulse_pid=""
cleanup() {
  for pid in $pulse_pid $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
  done
  for pid in $pulse_pid $wm_pid $xvfb_pid; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS PULSE_SERVER \
  QV_TEST_X11 QV_TEST_A11Y QV_TEST_PULSE
# GTK windows of the tests expose their accessibility tree; settings stay in memory.
export NO_AT_BRIDGE=0 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
missing=""

# Waits up to 20 s (a loaded machine is slow) for a command to succeed.
wait_for() {
  tries=0
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -gt 200 ] && return 1
    sleep 0.1
  done
}

if command -v Xvfb >/dev/null 2>&1; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if wait_for test -s "$dir/display"; then
    DISPLAY=":$(head -n 1 "$dir/display")"
    export DISPLAY
    if wm_pid=$("$wm" --background 2>>"$dir/xvfb.log"); then
      export QV_TEST_X11=1
    else
      wm_pid="" missing="$missing the test window manager did not start;"
    fi
  else
    missing="$missing Xvfb did not start;"
  fi
else
  missing="$missing Xvfb is not installed;"
fi

if command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1; then
  pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 --disable-shm=yes \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=qv_null rate=48000 channels=2" \
    >"$dir/pulse.log" 2>&1 &
  pulse_pid=$!
  if wait_for pactl info && pactl set-default-source qv_null.monitor >/dev/null 2>&1; then
    export QV_TEST_PULSE=1
  else
    missing="$missing the PulseAudio server did not start;"
  fi
else
  missing="$missing pulseaudio is not installed;"
fi

export QV_TEST_DESKTOP_MISSING="$missing"
if ! command -v dbus-run-session >/dev/null 2>&1; then
  export QV_TEST_DESKTOP_MISSING="$missing dbus-run-session is not installed;"
  "$@"
  exit $?
fi
dbus-run-session -- sh -c '
  # Asking for the address starts the accessibility bus (and its registry on first use).
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.a11y.Bus.GetAddress >/dev/null 2>&1; then
    export QV_TEST_A11Y=1
  else
    export QV_TEST_DESKTOP_MISSING="$QV_TEST_DESKTOP_MISSING the accessibility bus did not start;"
  fi
  "$@"
' qv-desktop "$@"
