#!/usr/bin/env bash
# The fidelity table: every kind of file the fixture generator makes
# (tests/make_fixtures.py kinds) through the video job, with a processor that
# repaints the bottom quarter as a fill would, compared with its input by
# tests/fidelity.py: streams (count, order, codec or the one it was converted
# to, language, title), size, rotation, aspect, colour tags, pixel format,
# frame count and duration, chapters, container metadata, and the flat patch
# (top left) against a plain ffmpeg re-encode with the same settings (mean
# levels per channel, goal <= 1).
#
#   bench/fidelity.sh [BUILD_DIR]      (default: build; needs its test_fidelity)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tool=$build/tests/test_fidelity
[ -x "$tool" ] || { echo "missing $tool (build the test_fidelity target)" >&2; exit 1; }
printf '%-18s %-6s %-24s %-9s %-13s %4s %-5s %-28s %6s %5s  %s\n' \
  input output streams size pix_fmt rot sar "range/primaries/transfer" frames patch ok
cd "$build/tests"
log=$(mktemp /tmp/zv_fidelity.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
ZV_FIDELITY_TABLE=1 "$tool" --gtest_filter='Kinds/*' >"$log" 2>&1 || status=$?
# A failing row is printed twice (the table, then the test's message): once here.
awk '/ (yes|NO)$/ || /^  [a-z]/ { if (!seen[$0]++) print }' "$log"
grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$log" || true
exit "$status"
