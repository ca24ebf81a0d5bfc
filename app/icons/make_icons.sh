#!/usr/bin/env bash
# Regenerates the bundle icons of this folder from the icon art in app/src/manifest/icon_art.hpp
# (the same picture as the window icon). Needs g++ and ImageMagick's `convert`; the results are
# committed, so the build needs neither.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++2b -O2 -Wall -Wextra -o "$work/render_icon" "$here/render_icon.cpp"
png() {  # png <size> <file>
  "$work/render_icon" "$1" | convert -size "$1x$1" -depth 8 rgba:- -strip "PNG32:$2"
}

png 32 "$here/32x32.png"
png 64 "$here/64x64.png"
png 128 "$here/128x128.png"
png 256 "$here/128x128@2x.png"

for s in 16 24 32 48 64 128 256 512; do png "$s" "$work/$s.png"; done
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/256.png" "$here/icon.ico"
"$work/render_icon" icns "$here/icon.icns" \
  "icp4=$work/16.png" "icp5=$work/32.png" "icp6=$work/64.png" \
  "ic07=$work/128.png" "ic08=$work/256.png" "ic09=$work/512.png"
