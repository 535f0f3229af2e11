#!/usr/bin/env bash
# The table of a fuzz run: per target, executions (all workers), coverage
# (edges, features) at the end, and what was left in findings/.
#   fuzz/stats.sh [BUILD] [TARGET...]   (BUILD: the run's build folder, default build-fuzz)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-fuzz}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_image fuzz_video fuzz_detect)
printf '%-12s %12s %6s %8s  %s\n' target executions cov features findings
for t in "${targets[@]}"; do
  # Parallel runs keep one log per worker (run.sh also appends them to the main log).
  logs=()
  for l in "$build/fuzz/findings/$t"/fuzz-*.log; do [ -f "$l" ] && logs+=("$l"); done
  [ ${#logs[@]} -gt 0 ] || logs=("$build/fuzz/$t.log")
  # Each worker's last status line: "#N ... cov: C ft: F ..."
  read -r execs cov ft < <(for l in "${logs[@]}"; do
      [ -f "$l" ] && { grep -E "^#[0-9]+" "$l" | tail -1 || true; }; done |
    awk '{ n = substr($1, 2) + 0; e += n;
           for (i = 1; i < NF; i++) { if ($i == "cov:") c = ($(i+1) > c ? $(i+1) : c);
                                      if ($i == "ft:") f = ($(i+1) > f ? $(i+1) : f) } }
         END { printf "%d %d %d\n", e, c, f }')
  found=$(find "$build/fuzz/findings/$t" -maxdepth 1 -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) 2>/dev/null | wc -l)
  printf '%-12s %12s %6s %8s  %s\n' "$t" "$execs" "$cov" "$ft" "$found"
done
