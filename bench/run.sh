#!/usr/bin/env bash
# Runs every benchmark in one go (Release build) and prints one table of the figures with their
# targets. Figures are ratios measured within one run, so a busy machine shifts them little.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/release -j "$(nproc)" \
  --target logging_bench decode_bench informer_bench provisioning_bench idle_bench many_claims_bench dirsmith
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
b=build/release/bench

echo "== logging";      "$b/logging_bench" --benchmark_min_time=0.2 | tee "$out/logging"
echo "== decoding";     "$b/decode_bench" --benchmark_min_time=0.5 | tee "$out/decode"
echo "== informers";    "$b/informer_bench" | tee "$out/informer"
echo "== provisioning"; "$b/provisioning_bench" "${CLAIMS:-100}" | tee "$out/provisioning"
echo "== idle binary";  "$b/idle_bench" | tee "$out/idle"
# Many claims at once, with the defaults and with the opt-in settings of the README.
echo "== many claims"
"$b/many_claims_bench" "${MANY_CLAIMS_DEFAULTS:-100}" defaults | tee "$out/many"
"$b/many_claims_bench" "${MANY_CLAIMS:-500}" many | tee -a "$out/many"

# One table: figure, measured, target.
{
  printf '\n%-48s %16s %16s\n' "figure" "measured" "target"
  awk '/BM_InfoLineToFile\/quoted:0 \/ BM_SuppressedVlog:/ {
         gsub(/x/, "", $5); printf "%-48s %15sx %16s\n", "info line to file / suppressed VLOG (CPU)", $5, ">= 100x" }' \
    "$out/logging"
  awk '/BM_DecodePersistentVolume(Claim)?List/ && /cache_to_json_ratio/ {
         name = ($1 ~ /Claim/) ? "claims" : "volumes"
         for (i = 1; i <= NF; i++) {
           if ($i ~ /^cache_to_json_ratio=/) { split($i, a, "="); r = a[2] }
           if ($i ~ /^decode_to_dom_ratio=/) { split($i, a, "="); d = a[2] }
           if ($i ~ /^decode_and_drop_to_dom_ratio=/) { split($i, a, "="); dd = a[2] }
         }
         printf "%-48s %16s %16s\n", "decode throughput / simdjson DOM (" name ")", d, ">= 0.25"
         printf "%-48s %16s %16s\n", "  with dropping the objects (" name ")", dd, "-"
         printf "%-48s %16s %16s\n", "decoded cache bytes / compact JSON (" name ")", r, "<= 1.0" }' \
    "$out/decode"
  awk -F': *' '/cache\/JSON/ { match($0, /cache\/JSON = [0-9.]+/); v = substr($0, RSTART + 13, RLENGTH - 13)
                               printf "%-48s %16s %16s\n", "informer cache heap / compact JSON", v, "<= 1.0" }
               /time to synced/ { match($0, /ratio [0-9.]+/); v = substr($0, RSTART + 6, RLENGTH - 6)
                                  printf "%-48s %16s %16s\n", "sync time / request-limit time (40k objects)", v, "<= 1.25" }
               /VmRSS synced/ { split($2, a, " "); printf "%-48s %12s MiB %12s MiB\n", "VmRSS synced", a[1], "<= 64" }
               /VmHWM peak/   { split($2, a, " "); printf "%-48s %12s MiB %12s MiB\n", "VmHWM peak", a[1], "<= 64" }
               /idle CPU/     { split($2, a, "%"); printf "%-48s %15s%% %15s%%\n", "idle CPU (15 s resync)", a[1], "<= 1" }
               /resync dispatch CPU per object/ { split($2, a, " "); printf "%-48s %13s ns %16s\n", "resync CPU per object (dispatch, handler)", a[1], "-" }
               /worker CPU per key/ { split($2, a, " "); printf "%-48s %13s ns %16s\n", "worker CPU per key (nothing to do)", a[1], "-" }' \
    "$out/informer"
  awk '/sustained provisioning rate/ { printf "%-48s %16s %16s\n", "provisioning rate / design limit", $NF, ">= 95%" }
       /reaction latency/            { printf "%-48s %15ss %15ss\n", "reaction latency, idle controller (max)", $(NF-2), $(NF-1) }' \
    "$out/provisioning"
  awk -F': *' '/VmRSS synced/ { split($2, a, " "); printf "%-48s %12s MiB %12s MiB\n", "dirsmith binary VmRSS synced (40k objects)", a[1], "<= 64" }
               /VmRSS after idling/ { split($2, a, " "); printf "%-48s %12s MiB %12s MiB\n", "dirsmith binary VmRSS after idling", a[1], "<= 64" }
               /idle CPU/ { split($2, a, "%"); printf "%-48s %15s%% %15s%%\n", "dirsmith binary idle CPU", a[1], "<= 0.75" }' \
    "$out/idle"
}
