#!/usr/bin/env bash
# Builds dirsmith and runs the whole test suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of each fuzz target, then the concurrency tests (label
# "tsan") under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DDIRSMITH_SANITIZE=address >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

# Each fuzz target briefly, built with clang (the ASan run above replayed every stored input).
bash fuzz/run.sh 10

# Thread leaks are not reported: the program has no orderly shutdown by design (it ends through a
# fatal line with its tasks running), and the fatal-path tests exercise exactly that.
cmake -S . -B build/tsan -G Ninja -DDIRSMITH_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
  ctest --test-dir build/tsan -j "$jobs" -L tsan --output-on-failure --timeout 600
