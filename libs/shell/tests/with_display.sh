#!/usr/bin/env bash
# Runs a command on a private Xvfb display (24-bit, with the composite extension for the
# window's transparent visual) inside a D-Bus session of its own.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp +extension Composite" \
  dbus-run-session -- "$@"
