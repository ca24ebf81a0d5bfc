#!/bin/sh
# Runs the end-to-end test program on a private desktop: run_with_desktop.sh brings up Xvfb with
# the test window manager, a D-Bus session with its accessibility bus and a PulseAudio server,
# with HOME and the XDG directories in a temporary directory; inside that session a
# gnome-keyring of its own, unlocked, holds the sign-in. The program starts the stand-ins and
# the application itself. It skips, naming the reason, when the display or the bus could not
# start; a keyring that does not come up is a failure (scripts/bootstrap installs it).
# Usage: app_e2e.sh <run_with_desktop.sh> <test window manager> <program> [arguments...]
set -u

if [ "${QV_E2E_INNER:-}" != 1 ]; then
  desktop=$1 wm=$2
  shift 2
  QV_E2E_INNER=1 exec "$desktop" "$wm" "$0" "$@"
fi
unset QV_E2E_INNER QV_E2E_KEYRING

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  if ! printf "%s" "qv-e2e-keyring" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "error: gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  # A loaded machine may take a while to bring the daemon onto the bus.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      echo "error: the Secret Service never appeared on the bus" >&2
      exit 1
    fi
    sleep 0.1
  done
  export QV_E2E_KEYRING=1
fi
exec "$@"
