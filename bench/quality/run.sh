#!/usr/bin/env bash
# Subtitle-removal quality benchmark, run by hand after a build:
#
#   scripts/bootstrap.sh && cmake -S . -B build && cmake --build build -j
#   bench/quality/run.sh [BUILD_DIR] [quality.py options]
#
# BUILD_DIR defaults to build/. The data set (photos from python3-skimage and the
# wallpaper packages with subtitles burned in by ffmpeg in eleven styles at two
# sizes, and their clean copies) is written to BUILD_DIR/tools/quality/ and
# reused by later runs. Models come from ZORVANE_MODELS or models/. Prints the
# library's and OpenCV Telea's figures per style, per size and overall (and the
# library's fill on the oracle mask when bench_fill was built), and the damage
# done to photos without text; see quality.py.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
tool=$build/tools/zv_maskdump
[ -x "$tool" ] || { echo "no $tool: build first (cmake --build $build)" >&2; exit 1; }
models=${ZORVANE_MODELS:-$root/models}
# the fill alone on the oracle mask, when the benchmarks were built
fill=()
[ -x "$build/bench/bench_fill" ] && fill=(--fill-tool "$build/bench/bench_fill")
exec /usr/bin/python3 "$here/quality.py" --tool "$tool" --models "$models" "${fill[@]}" "$@"
