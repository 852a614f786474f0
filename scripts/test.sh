#!/usr/bin/env bash
# Builds dirsmith and runs the whole test suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (which also replays every stored fuzz input), then the concurrency tests
# (label "tsan") under ThreadSanitizer. The suite is deterministic: fuzzing itself, which finds new
# inputs at random, runs on a developer's machine (fuzz/run.sh), and what it finds is stored under
# fuzz/<target>/regressions for this suite to replay.
#
# Every target is built: the AddressSanitizer build has the benchmarks in it (they are run by
# bench/run.sh, not here), and the libFuzzer targets are compiled and linked in a build of their
# own (build/fuzz-link, at -O0: only whether they build is checked here). The container image is
# built from the Dockerfile with a real builder and its binary run against the cluster simulator
# (scripts/check-image.sh, everything under build/image).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh image
jobs=$(nproc)

logs=$(mktemp -d)
background=()
finish() {
  # Background steps still running when this script stops early (a failed build) end with it;
  # each runs in a session of its own, so its process group is its pid.
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap finish EXIT

# The image and the libFuzzer build start first, beside the AddressSanitizer build: the image step
# mostly waits on Debian's archive (the base root, then the packages of both stages) and compiles
# the binary once; the libFuzzer build compiles its own copy of the libraries. Both usually end
# before that build does (on two cores: the libFuzzer build in about 2 minutes, the image in about
# 4, the AddressSanitizer build in about 8), so no compiler runs beside the real-time tests. The
# image's binary runs against the AddressSanitizer build's simulator once that build has ended
# ($logs/asan-built says "ok" or "failed").
setsid bash -c '
  bash scripts/check-image.sh build build/image || exit 1
  until [ -s "$1/asan-built" ]; do kill -0 "$2" 2>/dev/null || exit 1; sleep 1; done
  [ "$(cat "$1/asan-built")" = ok ] || { echo "not run: the AddressSanitizer build failed"; exit 1; }
  bash scripts/check-image.sh run build/asan/tools/simulator/dirsmith-simulator build/image
' image "$logs" "$$" >"$logs/image" 2>&1 &
image_pid=$!
background+=("$image_pid")
setsid bash -c '
  cmake -S . -B build/fuzz-link -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -DNDEBUG" >/dev/null &&
  cmake --build build/fuzz-link -j "$1" --target fuzzers
' fuzz "$jobs" >"$logs/fuzz" 2>&1 &
fuzz_pid=$!
background+=("$fuzz_pid")

# Both builds use clang: it compiles this tree faster than GCC, and it checks the lock annotations
# (-Wthread-safety), so a member read without its lock fails the build.
cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=address \
  -DDIRSMITH_BENCHMARKS=ON >/dev/null
if ! cmake --build build/asan -j "$jobs"; then
  echo failed >"$logs/asan-built"
  exit 1
fi
echo ok >"$logs/asan-built"

# The ASan run spends much of its time waiting on real-time end-to-end tests, so the TSan build,
# and then the TSan tests, run beside it; the two reports are printed once both end. One test per
# core in each: the TSan tests start when the TSan build's compile jobs end, so the machine is never
# busier than during that build. With more ASan tests at once, tests that wait a few seconds for the
# simulator or the binary missed their time under this load.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 >"$logs/asan" 2>&1 &
asan_pid=$!

# Thread leaks are not reported: the program has no orderly shutdown by design (it ends through a
# fatal line with its tasks running), and the fatal-path tests exercise exactly that.
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=thread >/dev/null
tsan_status=0
cmake --build build/tsan -j "$jobs" || tsan_status=$?
if [ "$tsan_status" -eq 0 ]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    ctest --test-dir build/tsan -j "$jobs" -L tsan --output-on-failure --timeout 600 \
    >"$logs/tsan" 2>&1 || tsan_status=$?
fi
asan_status=0
wait "$asan_pid" || asan_status=$?
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
image_status=0
wait "$image_pid" || image_status=$?
background=()
echo "== libFuzzer targets: built"
tail -n 5 "$logs/fuzz"
echo "== Container image: built from the Dockerfile, its binary run against the simulator"
cat "$logs/image"
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cat "$logs/asan"
echo "== ThreadSanitizer: the concurrency tests"
cat "$logs/tsan" 2>/dev/null || true
failed=()
[ "$asan_status" -eq 0 ] || failed+=("AddressSanitizer tests")
[ "$tsan_status" -eq 0 ] || failed+=("ThreadSanitizer build or tests")
[ "$fuzz_status" -eq 0 ] || failed+=("libFuzzer build")
[ "$image_status" -eq 0 ] || failed+=("container image")
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
