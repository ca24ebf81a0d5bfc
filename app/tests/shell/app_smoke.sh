#!/usr/bin/env bash
# The built application on a display: it starts, shows its window (kept as a screenshot), and
# ends with status 0 within the 5-second shutdown bound after a close request.
# Usage: app_smoke.sh <quen_lo_app> <close_request> <screenshot.png>
set -euo pipefail
app=$1 close_request=$2 shot=$3

data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
export XDG_DATA_HOME=$data QV_BACKEND_URL=http://127.0.0.1:9 QV_OLVARN_ISSUER=http://127.0.0.1:9

"$app" >"$data/app.log" 2>&1 &
pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^Olvarn$' 2>/dev/null | head -n1 || true)
  [[ -n "$window" ]] && break
  sleep 0.1
done
[[ -n "$window" ]] || { echo "no window"; cat "$data/app.log"; exit 1; }
sleep 3  # the page loads and draws
import -window root "$shot"

start=$(date +%s%N)
"$close_request" "$window"
status=0
wait "$pid" || status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$data/app.log"
echo "exit status $status after ${elapsed_ms} ms"
[[ $status -eq 0 ]] || { echo "the application did not end cleanly"; exit 1; }
(( elapsed_ms <= 5500 )) || { echo "the application took longer than the 5 s bound"; exit 1; }
[[ -f "$data/com.olvarn.quenlo/quen-lo.db" ]] || { echo "no database was created"; exit 1; }
