#!/usr/bin/env bash
# Build time of the main job (the Release build of dirsmith and the cluster simulator that
# scripts/demo.sh runs), from a fresh clone, for an earlier commit and for this one, side by side in
# one run so that a busy machine shifts both alike. No compiler cache is used.
#   bench/build_time.sh [earlier commit]   (default: the commit this measurement was first made on)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
before=${1:-e43de4c}
after=$(git rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seconds that the main job's own configure and build lines (the `cmake` lines of that commit's
# scripts/demo.sh) take in a fresh clone of commit $1.
build_seconds() {
  local dir="$work/$1"
  git clone -q --no-checkout . "$dir"
  git -C "$dir" checkout -q "$1"
  local start end
  start=$(date +%s.%N)
  (cd "$dir" && CCACHE_DISABLE=1 bash -ec "$(grep -E '^cmake ' scripts/demo.sh)" >/dev/null)
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }'
}

old=$(build_seconds "$before")
new=$(build_seconds "$after")
printf '%-40s %10s\n' "main-job build, $before" "${old} s"
printf '%-40s %10s\n' "main-job build, ${after:0:7}" "${new} s"
awk -v a="$old" -v b="$new" 'BEGIN { printf "%-40s %9.2fx %10s\n", "new / old", b / a, "<= 0.50x" }' 
