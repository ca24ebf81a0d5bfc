#!/bin/sh
# Runs a test program inside a private D-Bus session with its own unlocked gnome-keyring,
# so the Secret Service test never touches the user's keyring and parallel runs never
# share one. scripts/bootstrap installs everything used here, so a missing tool or a
# keyring that does not come up is a failure, never a silent skip.
set -u

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "error: $tool is not installed (run scripts/bootstrap)" >&2
    exit 1
  fi
done
if ! dbus-run-session -- true >/dev/null 2>&1; then
  echo "error: dbus-run-session cannot start a session bus" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
export HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_DATA_HOME="$dir/data" \
  XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
mkdir -p "$XDG_DATA_HOME"
export QV_TEST_SECRET_SERVICE=1

dbus-run-session -- sh -c '
  if ! printf "%s" "qv-test-keyring" |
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
  "$@"
' qv-secret-service "$@"
