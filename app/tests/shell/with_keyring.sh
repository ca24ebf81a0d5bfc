#!/usr/bin/env bash
# Runs a command with an unlocked keyring of its own on the current session bus, as a desktop
# session has one running (its files in a scratch directory, never the user's keyrings).
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
printf '%s' "qv-bench" | XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
