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
  "$(dirname "$0")/../../../libs/platform/tests/unlock_keyring.sh" qv-e2e-keyring || exit 1
  export QV_E2E_KEYRING=1
fi
exec "$@"
