#!/usr/bin/env bash
# Measures the images (code bytes, instructions, stack; fails when the shipped
# build is over budget), how fast the emulator sweeps (dispatches/s), the
# wall time of a whole diff of two good images, and the time an OS takes to
# resume from S3 with the module and without it (QEMU, about a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake --preset release "$@" >/dev/null
cmake --build "$build" --target image_benchmark sweep_benchmark s3wake os_boot firmware_os firmware_os_control \
  os_guest
cmake --build "$build" --target image_benchmark_run
"$build/benchmarks/sweep_benchmark"
bash benchmarks/whole_diff.sh "$build/s3wake" "$build/S3WakeFilterPei.efi" \
  "$build/S3WakeFilterPei-mingw.efi"
bash benchmarks/resume_time.sh "$build"
