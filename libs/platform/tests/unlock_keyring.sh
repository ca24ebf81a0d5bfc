#!/bin/sh
# Starts a gnome-keyring of its own, unlocked with the password $1, on the current session bus and
# waits until its Secret Service is on the bus. Exits 1, saying why, when it does not come up.
set -u
if ! printf "%s" "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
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
