#!/usr/bin/env bash
# The main job end to end, from a bare checkout:
#   1. installs what is missing and builds the tool (scripts/bootstrap.sh, cmake, build/)
#   2. makes a short clip of a real photo with a subtitle burned in and an audio track
#   3. cleans it with `zorvane clean`
#   4. writes into demo/: the cleaned MP4, a before/after PNG of one frame and
#      the detection JSON of that frame
# Environment: ZV_DEMO_SECONDS (default 3), ZV_DEMO_FPS (default 15),
# ZV_DEMO_BUILD (build folder, default build/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

say() { printf '[demo] %s\n' "$*"; }

"$here/scripts/bootstrap.sh"

jobs=$(nproc 2>/dev/null || echo 2)
build=${ZV_DEMO_BUILD:-$here/build}
say "building the tool into $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target zorvane_cli >/dev/null
zorvane=$build/tools/zorvane

demo=$here/demo
mkdir -p "$demo"
seconds=${ZV_DEMO_SECONDS:-3}
fps=${ZV_DEMO_FPS:-15}
input=$demo/input.mp4
cleaned=$demo/cleaned.mp4
frame_at=$(awk -v s="$seconds" 'BEGIN { printf "%.2f", s / 2 }')

say "making a ${seconds} s clip with a burned-in subtitle: $input"
/usr/bin/python3 "$here/tests/make_fixtures.py" clip "$input" --photo coffee --size 960x640 \
  --seconds "$seconds" --fps "$fps" --audio \
  --text "Subtitles burned into the picture, removed by zorvane"

say "cleaning it: zorvane clean $input $cleaned"
"$zorvane" clean "$input" "$cleaned"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
say "extracting the frame at ${frame_at} s"
ff -ss "$frame_at" -i "$input" -frames:v 1 "$demo/frame_before.png"
ff -ss "$frame_at" -i "$cleaned" -frames:v 1 "$demo/frame_after.png"
ff -i "$demo/frame_before.png" -i "$demo/frame_after.png" -filter_complex hstack=inputs=2 \
  "$demo/before_after.png"
"$zorvane" detect "$demo/frame_before.png" > "$demo/detections.json"

say "done:"
say "  cleaned video       $cleaned"
say "  before | after      $demo/before_after.png"
say "  detected text boxes $demo/detections.json  ($(cat "$demo/detections.json"))"
say "  (source clip        $input)"
