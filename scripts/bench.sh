#!/usr/bin/env bash
# Measures the images (code bytes, instructions, stack; fails when the shipped
# build is over budget), how fast the emulator sweeps (dispatches/s), and the
# wall time of a whole diff of two good images.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake --preset release "$@" >/dev/null
cmake --build "$build" --target image_benchmark sweep_benchmark s3wake
cmake --build "$build" --target image_benchmark_run
"$build/benchmarks/sweep_benchmark"
bash benchmarks/whole_diff.sh "$build/s3wake" "$build/S3WakeFilterPei.efi" \
  "$build/S3WakeFilterPei-mingw.efi"
