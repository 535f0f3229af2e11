#!/usr/bin/env bash
# Video pipeline speed, everything measured in this one run on the same clips:
#   1. the pipeline with a do-nothing callback against the ffmpeg tool doing the
#      same transcode (libx264 CRF 18, preset medium, profile high, 2 B-frames,
#      GOP 250, audio copied); goal: pipeline / ffmpeg <= 1.15
#   2. a full job with the real detector and the fill network: frames per second
#      and the share of each stage (decode+convert, detection, inpainting, encode)
#
#   bench/video_bench.sh [BUILD_DIR] [MODEL_DIR]      (defaults: build, models)
#   ZV_BENCH_SECONDS=3 ZV_BENCH_REPEAT=2 to change the clip length / best-of count
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
models=$(cd "${2:-$here/models}" && pwd)
tool=$build/bench/bench_video
seconds=${ZV_BENCH_SECONDS:-3}
repeat=${ZV_BENCH_REPEAT:-2}
[ -x "$tool" ] || { echo "missing $tool (build the bench_video target)" >&2; exit 1; }

work=$(mktemp -d /tmp/zv_video_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# wall and cpu (user+sys) seconds of a command, best wall time of $repeat runs
timed() {
  local best="" line
  for _ in $(seq "$repeat"); do
    /usr/bin/time -o "$work/time.txt" -f '%e %U %S' "$@" >/dev/null 2>"$work/err.txt" ||
      { echo "failed: $*" >&2; cat "$work/err.txt" >&2; return 1; }
    line=$(awk 'NF==3 {print $1, $2+$3}' "$work/time.txt" | tail -n 1)
    best=$(printf '%s\n%s\n' "$best" "$line" | awk 'NF==2' | sort -n | head -n 1)
  done
  echo "$best"
}
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//; s/[,-].*//' || echo 0)
echo "== transcode: pipeline (do-nothing callback) vs ffmpeg, ${seconds}s clips at 25 fps with AAC"
echo "   the pipeline's decoder runs 1 thread and its libx264 picks its own thread count;"
echo "   'ffmpeg -threads 1' (the reference) runs libx264 on 1 thread, 'ffmpeg auto' lets it choose"
printf '%-10s %-26s %10s %10s %12s %12s\n' size run wall_s cpu_s wall_ratio cpu_ratio
for size in 1280x720 1920x1080; do
  in=$work/in_$size.mp4
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size:r=25" -f lavfi -i sine=f=440:r=48000 \
    -t "$seconds" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -shortest "$in"
  read -r p_wall p_cpu < <(timed "$tool" passthrough "$in" "$work/p.mp4")
  ff=(ffmpeg -nostdin -v error -y -i "$in" -map 0:v:0 -map '0:a:0?' -c:v libx264 -crf 18
      -preset medium -profile:v high -bf 2 -g 250)
  read -r f1_wall f1_cpu < <(timed "${ff[@]}" -threads 1 -c:a copy "$work/f1.mp4")
  read -r fa_wall fa_cpu < <(timed "${ff[@]}" -c:a copy "$work/fa.mp4")
  printf '%-10s %-26s %10s %10s %12s %12s\n' "$size" "pipeline" "$p_wall" "$p_cpu" - -
  printf '%-10s %-26s %10s %10s %12s %12s\n' "$size" "ffmpeg -threads 1" "$f1_wall" "$f1_cpu" \
    "$(ratio "$p_wall" "$f1_wall")" "$(ratio "$p_cpu" "$f1_cpu")"
  printf '%-10s %-26s %10s %10s %12s %12s\n' "$size" "ffmpeg auto" "$fa_wall" "$fa_cpu" \
    "$(ratio "$p_wall" "$fa_wall")" "$(ratio "$p_cpu" "$fa_cpu")"
  if command -v taskset >/dev/null; then
    # Both on one CPU: thread counts stop mattering, so the ratio is the work
    # the pipeline adds (the two RGB conversions) over the same transcode.
    read -r q_wall q_cpu < <(timed taskset -c "$cpu" "$tool" passthrough "$in" "$work/p.mp4")
    read -r g_wall g_cpu < <(timed taskset -c "$cpu" "${ff[@]}" -threads 1 -c:a copy "$work/f1.mp4")
    printf '%-10s %-26s %10s %10s %12s %12s\n' "$size" "pipeline, 1 cpu" "$q_wall" "$q_cpu" - -
    printf '%-10s %-26s %10s %10s %12s %12s\n' "$size" "ffmpeg -threads 1, 1 cpu" "$g_wall" "$g_cpu" \
      "$(ratio "$q_wall" "$g_wall")" "$(ratio "$q_cpu" "$g_cpu")"
  fi
done
echo "   ratios are pipeline / ffmpeg (goal <= 1.15); the '1 cpu' pair compares equal threading"

echo
det=$models/ch_PP-OCRv4_det_infer.onnx
fill=$models/lama_fp32.onnx
if [ ! -f "$det" ]; then echo "== full job skipped: no $det"; exit 0; fi
netdir=$work/nets
mkdir -p "$netdir"
ln -s "$det" "$netdir/ch_PP-OCRv4_det_infer.onnx"
if [ -f "$fill" ]; then
  ln -s "$fill" "$netdir/lama_fp32.onnx"; fill_name="lama_fp32.onnx (project's own)"
else
  ln -s "$build/tests/nets/lama_color.onnx" "$netdir/lama_fp32.onnx"; fill_name="lama_color.onnx (test painter)"
fi
echo "== full job: real detector + $fill_name, subtitled photo clips, ${seconds}s at 10 fps"
printf '%-10s %8s %8s %10s %16s %10s %10s %10s\n' size frames fps wall_s decode+convert detect inpaint encode
for size in 1280x720 1920x1080; do
  in=$work/sub_$size.mp4
  /usr/bin/python3 "$here/tests/make_fixtures.py" clip "$in" --size "$size" --seconds "$seconds" --fps 10
  read -r full_wall _ < <(repeat=1 timed "$tool" full "$in" "$work/full.mp4" "$netdir")
  stages=$("$tool" stages "$in" "$work/st.mp4" "$netdir")
  dec=$("$tool" decode "$in")
  pass=$("$tool" passthrough "$in" "$work/p.mp4")
  frames=$(field "$stages" frames)
  s_wall=$(field "$stages" wall); s_det=$(field "$stages" detect); s_inp=$(field "$stages" inpaint)
  d_wall=$(field "$dec" wall); p_wall=$(field "$pass" wall)
  # decode+convert from the decode-only run; encode (with the RGB->YUV conversion
  # and muxing) is what the do-nothing pipeline spends beyond that
  awk -v size="$size" -v n="$frames" -v full="$full_wall" -v tot="$s_wall" -v det="$s_det" \
      -v inp="$s_inp" -v dec="$d_wall" -v pass="$p_wall" 'BEGIN {
    enc = pass - dec; if (enc < 0) enc = 0
    printf "%-10s %8d %8.2f %10.2f %15.1f%% %9.1f%% %9.1f%% %9.1f%%\n", size, n, n / full, full,
      100 * dec / tot, 100 * det / tot, 100 * inp / tot, 100 * enc / tot }'
done
echo "   shares are of the timed-stages run's wall time; fps is of zorvane_process_video"
