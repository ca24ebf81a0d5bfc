# Shared by the scripted ffmpeg stand-ins of the video tests: answers the device
# listing like the real stand-in, so each script only scripts the recording. Markers
# the tests wait for go into the output's directory ($dir).
if [[ " $* " == *" -list_devices "* ]]; then
  echo "[AVFoundation indev @ 0x0] AVFoundation video devices:" >&2
  echo "[AVFoundation indev @ 0x0] [0] Capture screen 0" >&2
  exit 1
fi
output=${!#}
dir=$(dirname "$output")
