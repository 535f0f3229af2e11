#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds their corpora from the fixture generator,
# and runs each target for SECONDS. Exits non-zero on any crash, leak, timeout
# or sanitizer report; the reproducer is left in BUILD/fuzz/findings/TARGET/.
#   fuzz/run.sh SECONDS [TARGET...]       (default: every target)
# Environment: ZV_FUZZ_BUILD (build folder, default build-fuzz), ZV_FUZZ_JOBS
# (parallel jobs per target, default 1), ZV_FUZZ_ARGS (extra libFuzzer flags).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_image fuzz_video fuzz_detect)
build=${ZV_FUZZ_BUILD:-$here/build-fuzz}
jobs=${ZV_FUZZ_JOBS:-1}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZV_WERROR=ON -DZV_SANITIZE=address,undefined -DZV_BUILD_FUZZ=ON \
  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "${ZV_BUILD_JOBS:-4}" --target "${targets[@]}"

seeds=$build/fuzz/seeds
[ -f "$seeds/.stamp" ] || {
  /usr/bin/python3 "$here/fuzz/make_seeds.py" "$seeds"
  touch "$seeds/.stamp"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$here/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for t in "${targets[@]}"; do
  corpus=$build/fuzz/corpus/$t
  findings=$build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  log=$build/fuzz/$t.log
  echo "== $t: ${seconds}s"
  # Small inputs, a bounded memory budget: a file that makes the library
  # allocate gigabytes is a finding too.
  if ! (cd "$findings" && TMPDIR=$findings "$build/fuzz/$t" -max_total_time="$seconds" \
        -rss_limit_mb=2560 -malloc_limit_mb=2048 -timeout=30 -max_len=65536 \
        "${parallel[@]}" -print_final_stats=1 ${ZV_FUZZ_ARGS:-} \
        -artifact_prefix="$findings/" "$corpus" "$seeds/$t" "$here/fuzz/regressions/$t" \
        >"$log" 2>&1); then
    status=1
    echo "$t: FAILED, see $log and $findings" >&2
  fi
  if [ "$jobs" -gt 1 ]; then cat "$findings"/fuzz-*.log >>"$log" 2>/dev/null || true; fi
  if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: " "$log"; then
    status=1
    echo "$t: sanitizer report in $log" >&2
  fi
  grep -E "stat::number_of_executed_units|cov: " "$log" | tail -2 || true
done
exit $status
