#!/usr/bin/env bash
# Runs every benchmark in one go (Release build) and prints one table of the figures with their
# targets. Figures are ratios measured within one run, so a busy machine shifts them little.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" \
  --target logging_bench decode_bench informer_bench provisioning_bench dirsmith
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
b=build/release/bench

echo "== logging";      "$b/logging_bench" --benchmark_min_time=0.2 | tee "$out/logging"
echo "== decoding";     "$b/decode_bench" --benchmark_min_time=0.5 | tee "$out/decode"
echo "== informers";    "$b/informer_bench" | tee "$out/informer"
echo "== provisioning"; "$b/provisioning_bench" "${CLAIMS:-100}" | tee "$out/provisioning"

# One table: figure, measured, target.
{
  printf '\n%-48s %16s %16s\n' "figure" "measured" "target"
  awk '/BM_InfoLineToFile\/quoted:0 \/ BM_SuppressedVlog:/ {
         gsub(/x/, "", $5); printf "%-48s %15sx %16s\n", "info line to file / suppressed VLOG (CPU)", $5, ">= 100x" }' \
    "$out/logging"
  awk '/BM_DecodePersistentVolumeList/ && /cache_to_json_ratio/ {
         for (i = 1; i <= NF; i++) if ($i ~ /^cache_to_json_ratio=/) { split($i, a, "="); r = a[2] }
         for (i = 1; i <= NF; i++) if ($i ~ /bytes_per_second=|B\/s/) tp = $i
         printf "%-48s %16s %16s\n", "decoded cache bytes / compact JSON bytes", r, "<= 2"
         if (tp != "") printf "%-48s %16s %16s\n", "list decode throughput", tp, "-" }' "$out/decode"
  awk -F': *' '/cache\/JSON/ { match($0, /cache\/JSON = [0-9.]+/); v = substr($0, RSTART + 13, RLENGTH - 13)
                               printf "%-48s %16s %16s\n", "informer cache heap / compact JSON", v, "<= 2" }
               /time to synced/ { printf "%-48s %16s %16s\n", "informer time to synced (20k objects)", $2, "-" }' \
    "$out/informer"
  awk '/sustained provisioning rate/ { printf "%-48s %16s %16s\n", "provisioning rate / design limit", $NF, ">= 90%" }
       /reaction latency/            { printf "%-48s %15ss %15ss\n", "reaction latency, idle controller (max)", $(NF-2), $(NF-1) }' \
    "$out/provisioning"
}
