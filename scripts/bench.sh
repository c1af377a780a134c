#!/usr/bin/env bash
# Measures the images (code bytes, instructions, stack; fails when the shipped
# build is over budget), how fast the emulator sweeps (dispatches/s), the
# wall time of a whole diff of two good images, and the time an OS takes to
# resume from S3 with the module and without it (QEMU, about a minute).
#   bash scripts/bench.sh [--build | --only cpu | --only resume] [CMAKE OPTIONS]
# --build builds and measures nothing; --only picks the CPU figures (the
# images, the sweep, the diff) or the resume time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_only= cpu=yes resume=yes
case ${1:-} in
  --build) build_only=yes; shift ;;
  --only)
    case ${2:-} in
      cpu) resume= ;;
      resume) cpu= ;;
      *) echo "bench.sh: --only takes cpu or resume, not '${2:-}'" >&2; exit 2 ;;
    esac
    shift 2 ;;
esac

build=build/release
# -U first: a base given once (-DS3WAKE_IMAGE_BASE) does not stick to later builds.
cmake --preset release -U S3WAKE_IMAGE_BASE "$@" >/dev/null
cmake --build "$build" --target image_benchmark sweep_benchmark s3wake os_boot firmware_os firmware_os_control \
  os_guest
[[ -z $build_only ]] || exit 0
if [[ -n $cpu ]]; then
  cmake --build "$build" --target image_benchmark_run
  "$build/benchmarks/sweep_benchmark"
  bash benchmarks/whole_diff.sh "$build/s3wake" "$build/S3WakeFilterPei.efi" \
    "$build/S3WakeFilterPei-mingw.efi"
fi
[[ -z $resume ]] || bash benchmarks/resume_time.sh "$build"
