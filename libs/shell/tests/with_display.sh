#!/usr/bin/env bash
# Runs a command on a private Xvfb display (24-bit, with the composite extension for the
# window's transparent visual) inside a D-Bus session of its own. The display number comes
# from Xvfb itself (-displayfd), so parallel runs never take the same one.
set -euo pipefail
command -v Xvfb >/dev/null || { echo "error: Xvfb is not installed (run scripts/bootstrap)" >&2; exit 1; }
dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension Composite \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [[ -s "$dir/display" ]] && break
  sleep 0.1
done
if [[ ! -s "$dir/display" ]]; then
  echo "error: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$dir/display")"
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
