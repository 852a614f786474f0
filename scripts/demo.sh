#!/usr/bin/env bash
# Builds dirsmith and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target dirsmith
./build/release/dirsmith/dirsmith -h
