#!/usr/bin/env bash
# Builds dirsmith and runs the whole test suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (which also replays every stored fuzz input), then the concurrency tests
# (label "tsan") under ThreadSanitizer. The suite is deterministic: fuzzing itself, which finds new
# inputs at random, runs on a developer's machine (fuzz/run.sh), and what it finds is stored under
# fuzz/<target>/regressions for this suite to replay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# Both builds use clang: it compiles this tree faster than GCC, and it checks the lock annotations
# (-Wthread-safety), so a member read without its lock fails the build.
cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=address >/dev/null
cmake --build build/asan -j "$jobs"

# The ASan run spends much of its time waiting on real-time end-to-end tests, so the TSan build,
# and then the TSan tests, run beside it; the two reports are printed once both end. One test per
# core in each: the TSan tests start when the TSan build's compile jobs end, so the machine is never
# busier than during that build. With more ASan tests at once, tests that wait a few seconds for the
# simulator or the binary missed their time under this load.
asan_log=$(mktemp)
tsan_log=$(mktemp)
trap 'rm -f "$asan_log" "$tsan_log"' EXIT
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 >"$asan_log" 2>&1 &
asan_pid=$!

# Thread leaks are not reported: the program has no orderly shutdown by design (it ends through a
# fatal line with its tasks running), and the fatal-path tests exercise exactly that.
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=thread >/dev/null
tsan_status=0
cmake --build build/tsan -j "$jobs" || tsan_status=$?
if [ "$tsan_status" -eq 0 ]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    ctest --test-dir build/tsan -j "$jobs" -L tsan --output-on-failure --timeout 600 \
    >"$tsan_log" 2>&1 || tsan_status=$?
fi
asan_status=0
wait "$asan_pid" || asan_status=$?
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cat "$asan_log"
echo "== ThreadSanitizer: the concurrency tests"
cat "$tsan_log"
if [ "$asan_status" -ne 0 ] || [ "$tsan_status" -ne 0 ]; then exit 1; fi
