#!/usr/bin/env bash
# Builds dirsmith and runs the whole test suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (which also replays every stored fuzz input), then the concurrency tests
# (label "tsan") under ThreadSanitizer. The suite is deterministic: fuzzing itself, which finds new
# inputs at random, runs on a developer's machine (fuzz/run.sh), and what it finds is stored under
# fuzz/<target>/regressions for this suite to replay.
#
# Every target is built: the AddressSanitizer build has the benchmarks in it (they are run by
# bench/run.sh, not here) and links every fuzz target with libFuzzer (DIRSMITH_FUZZ_LINK: only
# whether they build is checked here; fuzz/run.sh makes the fuzzing build, whose libraries carry
# coverage too). The container image is built from the Dockerfile with a real builder and its
# binary run against the cluster simulator (scripts/check-image.sh, everything under build/image).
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

# Each step's start and end, in seconds since this script started, for the summary at the end.
started=$(date +%s)
mark() { echo "$1 $(($(date +%s) - started))" >>"$logs/times"; }
# A background step's session runs at the given nice value. With autogroup scheduling (Linux's
# default where it is built in), the kernel first shares CPU time between sessions, whatever nice
# values their processes have, so the session's group is set as well. Going back up needs root.
session_priority() { echo "$1" >/proc/self/autogroup 2>/dev/null || true; }
# Runs a command at the normal priority (nice value 0), whatever this shell's.
normal_priority() { nice -n "$((-$(nice)))" "$@"; }
# Notes the end of a step, keeping the status of the command before it.
ended() { local status=$?; mark "$1"; return "$status"; }
export -f mark ended session_priority normal_priority
export logs started

# The AddressSanitizer build runs first and ahead of everything else: its tests are the longest
# step, and they spend most of their time waiting on real-time end-to-end tests, so they should start
# as early as possible. The image and the ThreadSanitizer build run beside it at the lowest priority
# (nice 19): they take whatever CPU time the build leaves, mostly later, while the tests wait. The
# tests keep the normal priority, so the compilers beside them do not make their timed waits miss;
# the image's run and the ThreadSanitizer tests go back to it. The image step mostly waits on
# Debian's archive and on dpkg (the base root, then the packages of both stages) and compiles the
# binary once; its binary runs against the AddressSanitizer build's simulator once that build has
# ended ($logs/asan-built says "ok" or "failed").
setsid nice -n 19 bash -c '
  session_priority 19
  mark image-start
  bash scripts/check-image.sh build build/image || exit 1
  mark image-built
  until [ -s "$1/asan-built" ]; do kill -0 "$2" 2>/dev/null || exit 1; sleep 1; done
  [ "$(cat "$1/asan-built")" = ok ] || { echo "not run: the AddressSanitizer build failed"; exit 1; }
  session_priority 0
  normal_priority bash scripts/check-image.sh run build/asan/tools/simulator/dirsmith-simulator build/image
  ended image-end
' image "$logs" "$$" >"$logs/image" 2>&1 &
image_pid=$!
background+=("$image_pid")

# Thread leaks are not reported: the program has no orderly shutdown by design (it ends through a
# fatal line with its tasks running), and the fatal-path tests exercise exactly that. Only the test
# programs and what they start are built (the target test_programs: not the simulator program or
# the benchmarks). The tests themselves run at the normal priority again, one per core.
setsid nice -n 19 bash -c '
  session_priority 19
  mark tsan-start
  cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=thread >/dev/null &&
    cmake --build build/tsan -j "$1" --target test_programs || exit 1
  mark tsan-built
  session_priority 0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    normal_priority ctest --test-dir build/tsan -j "$1" -L tsan --output-on-failure --timeout 600 \
    >"$2/tsan" 2>&1
  ended tsan-end
' tsan "$jobs" "$logs" >"$logs/tsan-build" 2>&1 &
tsan_pid=$!
background+=("$tsan_pid")

# The sanitizer builds use clang: it compiles this tree faster than GCC, and it checks the lock
# annotations (-Wthread-safety), so a member read without its lock fails the build.
mark asan-start
cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDIRSMITH_SANITIZE=address \
  -DDIRSMITH_BENCHMARKS=ON -DDIRSMITH_FUZZ_LINK=ON >/dev/null
if ! cmake --build build/asan -j "$jobs"; then
  echo failed >"$logs/asan-built"
  exit 1
fi
echo ok >"$logs/asan-built"
mark asan-built
# From here on the ThreadSanitizer build goes ahead of the image: its tests still follow it, while
# what remains of the image after its build is a short run.
# (Its session's group only: without autogroup scheduling both stay at the lowest.) A build that
# ended first has already put its tests at the normal level, which stays.
grep -q '^tsan-built ' "$logs/times" || echo 10 >"/proc/$tsan_pid/autogroup" 2>/dev/null || true

# With more ASan tests at once than cores, tests that wait a few seconds for the simulator or the
# binary missed their time on a busy machine.
asan_status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 >"$logs/asan" 2>&1 \
  || asan_status=$?
mark asan-end
tsan_status=0
wait "$tsan_pid" || tsan_status=$?
image_status=0
wait "$image_pid" || image_status=$?
background=()
echo "== Container image: built from the Dockerfile, its binary run against the simulator"
cat "$logs/image"
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cat "$logs/asan"
echo "== ThreadSanitizer: the concurrency tests"
if [ "$tsan_status" -eq 0 ]; then tail -n 1 "$logs/tsan-build"; else cat "$logs/tsan-build"; fi
cat "$logs/tsan" 2>/dev/null || true
echo "== Steps (seconds since the start)"
awk '{ at[$1] = $2 } END {
  n = split("asan-start asan-built asan-end image-start image-built image-end tsan-start tsan-built tsan-end", k, " ")
  for (i = 1; i <= n; i++) printf "%s %s\n", k[i], (k[i] in at) ? at[k[i]] : "-" }' "$logs/times" | paste -d " " - - -
echo "total $(($(date +%s) - started))"
failed=()
[ "$asan_status" -eq 0 ] || failed+=("AddressSanitizer tests")
[ "$tsan_status" -eq 0 ] || failed+=("ThreadSanitizer build or tests")
[ "$image_status" -eq 0 ] || failed+=("container image")
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
