#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each in turn.
#   fuzz/run.sh [seconds per target] [target...]   (default: 30 seconds, every target)
# New inputs go to build/fuzz/corpus/<target> (the stored corpus stays as it is); a crash leaves its
# input in build/fuzz/artifacts/<target>/ and fails the run. Copy such an input to
# fuzz/<target>/regressions/ once it is understood, so the test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build/fuzz -G Ninja -DDIRSMITH_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build/fuzz/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  seeds=("fuzz/$t/corpus")
  if [ -d "fuzz/$t/regressions" ]; then seeds+=("fuzz/$t/regressions"); fi
  echo "== $t: ${seconds}s"
  # -timeout and -rss_limit_mb turn hangs and unbounded memory into failures too.
  log="build/fuzz/$t.log"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$t/" \
    "build/fuzz/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz target $t failed; its input is in build/fuzz/artifacts/$t/" >&2
    exit 1
  fi
  grep -E "^#[0-9]+ +DONE|^stat::number_of_executed_units" "$log" || true
done
