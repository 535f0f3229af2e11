#!/usr/bin/env bash
# Video job speed, everything measured in this one run on the same clips, at
# 720p, 1080p and 4K:
#   1. transcode: the ffmpeg tool (libx264 CRF 18, preset medium, profile high,
#      2 B-frames, GOP 250, audio copied, its default threading) against our
#      job with a do-nothing processor, one stage after the other (before) and
#      pipelined (after); goal: after / ffmpeg <= 1.15
#   2. full job: the real detector and fill network through the video job's
#      default processor, before (one stage at a time, the detector on every
#      frame) and after (pipelined, the detection schedule), against the ffmpeg tool's
#      transcode of the same clip; goal at 1080p: after / ffmpeg <= 5
# Columns: frames per second, cores busy (CPU seconds / wall seconds), peak
# RSS, and the busy share of the job's reader (demux, decode, RGB), processor
# and writer (RGB->YUV, encode, mux) in per cent of the wall time: above 100
# in total when the stages overlap.
#
#   bench/video_bench.sh [BUILD_DIR] [MODEL_DIR]      (defaults: build, models)
#   ZV_BENCH_CPUS=0,1         run everything pinned to these CPUs (taskset)
#   ZV_BENCH_SECONDS=3        transcode clip length (25 fps); full job clips
#                             are ZV_BENCH_FULL_SECONDS=10 at 10 fps (long enough
#                             for the detection schedule to matter)
#   ZV_BENCH_SIZES="1280x720 1920x1080 3840x2160"  ZV_BENCH_REPEAT=2 (best of)
#   ZV_BENCH_FULL=0           transcode table only
#   ZV_BENCH_BASELINE=PATH    also run another build's bench_video (one made
#                             from an earlier commit) as "baseline" rows
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
models=$(cd "${2:-$here/models}" && pwd)
tool=$build/bench/bench_video
seconds=${ZV_BENCH_SECONDS:-3}
full_seconds=${ZV_BENCH_FULL_SECONDS:-10}
repeat=${ZV_BENCH_REPEAT:-2}
sizes=${ZV_BENCH_SIZES:-"1280x720 1920x1080 3840x2160"}
[ -x "$tool" ] || { echo "missing $tool (build the bench_video target)" >&2; exit 1; }
pin=()
[ -n "${ZV_BENCH_CPUS:-}" ] && pin=(taskset -c "$ZV_BENCH_CPUS")

work=$(mktemp -d /tmp/zv_video_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run: "wall cpu rss_mb" from /usr/bin/time, then the tool's own
# key=value line if it printed one. Best wall time of $repeat runs.
timed() {
  local best="" line
  for _ in $(seq "$repeat"); do
    "${pin[@]}" /usr/bin/time -o "$work/time.txt" -f '%e %U %S %M' "$@" >"$work/out.txt" 2>"$work/err.txt" ||
      { echo "failed: $*" >&2; cat "$work/err.txt" >&2; return 1; }
    line="$(awk 'NF==4 {printf "%s %.2f %.0f", $1, $2 + $3, $4 / 1024}' "$work/time.txt" | tail -n 1) $(tail -n 1 "$work/out.txt")"
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
# key=value from a timed line
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

header() {
  printf '%-10s %-22s %6s %8s %8s %6s %7s %6s %6s %6s %9s\n' size run frames wall_s fps cores rss_MB \
    read% proc% write% x_ffmpeg
}
# row SIZE NAME FRAMES LINE REF_WALL: LINE is a timed line
row() {
  local size=$1 name=$2 frames=$3 line=$4 ref=$5
  local wall cpu rss rd pr wr
  read -r wall cpu rss _ <<<"$line"
  # the tool's own clock leaves out loading the networks
  [ -n "$(field "$line" wall)" ] && wall=$(field "$line" wall) && cpu=$(field "$line" cpu)
  rd=$(field "$line" read); pr=$(field "$line" process); wr=$(field "$line" write)
  awk -v s="$size" -v n="$name" -v f="$frames" -v w="$wall" -v c="$cpu" -v m="$rss" -v rd="$rd" \
      -v pr="$pr" -v wr="$wr" -v ref="$ref" 'BEGIN {
    r = rd == "" ? "-" : sprintf("%.0f", 100 * rd / w)
    p = pr == "" ? "-" : sprintf("%.0f", 100 * pr / w)
    q = wr == "" ? "-" : sprintf("%.0f", 100 * wr / w)
    printf "%-10s %-22s %6d %8.2f %8.1f %6.1f %7d %6s %6s %6s %9.2f\n", s, n, f, w, f / w, c / w, m, r, p, q, w / ref }'
}
ffmpeg_x264=(-c:v libx264 -crf 18 -preset medium -profile:v high -bf 2 -g 250)

echo "== machine: $(nproc) CPUs available${ZV_BENCH_CPUS:+ (pinned to $ZV_BENCH_CPUS)}"
echo
echo "== transcode: testsrc2 ${seconds}s at 25 fps with AAC; x_ffmpeg = wall / the ffmpeg tool's (goal <= 1.15)"
header
for size in $sizes; do
  in=$work/in_$size.mp4
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size:r=25" -f lavfi -i sine=f=440:r=48000 \
    -t "$seconds" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -shortest "$in"
  frames=$(( seconds * 25 ))
  ff=$(timed ffmpeg -nostdin -v error -y -i "$in" -map 0:v:0 -map '0:a:0?' "${ffmpeg_x264[@]}" -c:a copy "$work/f.mp4")
  before=$(timed "$tool" passthrough "$in" "$work/p0.mp4" 0)
  after=$(timed "$tool" passthrough "$in" "$work/p1.mp4" 1)
  ref=${ff%% *}
  row "$size" "ffmpeg" "$frames" "$ff" "$ref"
  row "$size" "pass-through before" "$(field "$before" frames)" "$before" "$ref"
  row "$size" "pass-through after" "$(field "$after" frames)" "$after" "$ref"
  if [ -n "${ZV_BENCH_BASELINE:-}" ]; then
    base=$(timed "$ZV_BENCH_BASELINE" passthrough "$in" "$work/pb.mp4")
    row "$size" "pass-through baseline" "$frames" "$base" "$ref"
  fi
done

[ "${ZV_BENCH_FULL:-1}" = 0 ] && exit 0
echo
det=$models/ch_PP-OCRv4_det_infer.onnx
fill=$models/lama_fp32.onnx
if [ ! -f "$det" ] || [ ! -f "$fill" ]; then echo "== full job skipped: no networks in $models"; exit 0; fi
netdir=$work/nets
mkdir -p "$netdir"
ln -s "$det" "$netdir/ch_PP-OCRv4_det_infer.onnx"
ln -s "$fill" "$netdir/lama_fp32.onnx"
echo "== full job: subtitled photo clips, ${full_seconds}s at 10 fps; x_ffmpeg = wall / the ffmpeg tool's transcode (goal at 1080p <= 5)"
header
for size in $sizes; do
  in=$work/sub_$size.mp4
  /usr/bin/python3 "$here/tests/make_fixtures.py" clip "$in" --size "$size" --seconds "$full_seconds" --fps 10 --audio
  ff=$(timed ffmpeg -nostdin -v error -y -i "$in" -map 0:v:0 -map '0:a:0?' "${ffmpeg_x264[@]}" -c:a copy "$work/f.mp4")
  before=$(repeat=1 timed "$tool" full "$in" "$work/full0.mp4" "$netdir" 0)
  after=$(repeat=1 timed "$tool" full "$in" "$work/full1.mp4" "$netdir" 1)
  ref=${ff%% *}
  frames=$(field "$after" frames)
  row "$size" "ffmpeg" "$frames" "$ff" "$ref"
  row "$size" "full job before" "$(field "$before" frames)" "$before" "$ref"
  row "$size" "full job after" "$frames" "$after" "$ref"
  if [ -n "${ZV_BENCH_BASELINE:-}" ]; then
    base=$(repeat=1 timed "$ZV_BENCH_BASELINE" full "$in" "$work/fullb.mp4" "$netdir")
    row "$size" "full job baseline" "$frames" "$base" "$ref"
  fi
done
