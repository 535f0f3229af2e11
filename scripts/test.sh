#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# tests labelled "threads" once more under ThreadSanitizer; between the last
# two, each fuzz target runs for ZV_FUZZ_SECONDS (30) under libFuzzer.
#   scripts/test.sh            all of them
#   ZV_QUICK=1 scripts/test.sh the normal build only
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

"$here/scripts/bootstrap.sh"

jobs=$(nproc 2>/dev/null || echo 2)

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_WERROR=ON "$@" >/dev/null
  cmake --build "$here/$dir" -j "$jobs"
}

echo "== normal build"
build build
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

# ---- Python package: installed from the checkout into a venv in the build tree
echo "== Python package"
venv=$here/build/python-venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-index --force-reinstall --no-deps "$here/python"
# From the venv's folder, so the package is the installed one, not the checkout's.
py_rc=0
(cd "$venv" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$here/python/tests") || py_rc=$?
if [ "$py_rc" -eq 5 ]; then echo "python tests: none collected" >&2; exit 1; fi
[ "$py_rc" -eq 0 ] || exit "$py_rc"
# ---- end of Python package

[ -n "${ZV_QUICK:-}" ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DZV_SANITIZE=address,undefined -DZV_BUILD_BENCH=OFF
# ONNX Runtime keeps a few process-wide allocations of its own until exit;
# those (and only those) are suppressed, see tests/lsan.supp.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
LSAN_OPTIONS=suppressions=$here/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" -E install_consumer

echo "== fuzzing (${ZV_FUZZ_SECONDS:-30} s per target)"
ZV_FUZZ_BUILD=$here/build-fuzz ZV_BUILD_JOBS=$jobs "$here/fuzz/run.sh" "${ZV_FUZZ_SECONDS:-30}"

echo "== ThreadSanitizer (label: threads)"
build build-tsan -DZV_SANITIZE=thread -DZV_BUILD_BENCH=OFF -DZV_BUILD_TOOLS=OFF
# ONNX Runtime's thread pool waits on condition variables with mutexes locked
# in its uninstrumented code, and no frame of it can be unwound to suppress by
# name: TSan takes those waits for unlocks of unlocked mutexes. Mutex-misuse
# reports are off; data races are reported as ever.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0:suppressions=$here/tests/tsan.supp \
  ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -L threads
echo "== all tests passed"
