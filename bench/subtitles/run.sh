#!/bin/sh
# Subtitle benchmarks: the confirmation threshold on photos, then extraction
# of clips with known SRT files against the truth and against a clean.
#   bench/subtitles/run.sh [BUILD_DIR] [MODELS_DIR] [WORK_DIR]
# Needs a build (zv_rec_probe, zorvane) and the models bootstrap puts in place.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
models=${2:-$here/../../models}
work=${3:-${TMPDIR:-/tmp}/zv_subtitles_bench}
mkdir -p "$work"
echo "== confirmation threshold (photos)"
# libpng's warnings about the wallpapers' colour profiles are noise here.
/usr/bin/python3 "$here/photos.py" "$build" "$models" "$work/photos" 2>/dev/null
echo "== subtitle extraction (clips)"
/usr/bin/python3 "$here/clips.py" "$build" "$models" "$work/clips"
