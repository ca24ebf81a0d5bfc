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

QV_UNLOCK_KEYRING="$(dirname "$0")/unlock_keyring.sh" dbus-run-session -- sh -c '
  "$QV_UNLOCK_KEYRING" qv-test-keyring || exit 1
  "$@"
' qv-secret-service "$@"
