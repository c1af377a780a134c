#!/usr/bin/env bash
# Measures the images (code bytes, instructions, stack; fails when the shipped
# build is over budget) and how fast the emulator sweeps (dispatches/s).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" --target image_benchmark sweep_benchmark
cmake --build "$build" --target image_benchmark_run
"$build/benchmarks/sweep_benchmark"
