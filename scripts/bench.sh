#!/usr/bin/env bash
# Measures the images (code bytes, instructions, stack; fails when the shipped
# build is over budget), how fast the emulator sweeps (dispatches/s), how
# long the proof of each build takes and the solver's share of it, the
# wall time of a whole diff of two good images, and the time an OS takes to
# resume from S3 with the module and without it (QEMU, about a minute).
#   bash scripts/bench.sh [--build | --only cpu | --only resume] [-DNAME=VALUE ...]
# --build builds and measures nothing; --only picks the CPU figures (the
# images, the sweep, the proof, the diff) or the resume time.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/bench.sh [--build | --only cpu|resume] [-DNAME=VALUE ...]
Measures the images (code bytes, instructions, stack; fails when the shipped
build is over budget), the emulator's sweep (dispatches/s), the proof of each
build (its time and the solver's share), a whole diff of two good images, and
an OS's resume from S3 with the module and without it (QEMU, about a minute).
Builds in build/release.

Options:
  --build            build only; measure nothing
  --only cpu         the images, the sweep, the proof, the diff, the check and the flip census only
  --only resume      the resume time only
  -DNAME=VALUE       a CMake definition for the build
  -h, --help         this help
USAGE
}
fail_usage() {
  echo "bench.sh: error: $*" >&2
  exit 2
}

build_only= cpu=yes resume=yes
cmake_args=()
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build) build_only=yes ;;
    --only)
      case ${2:-} in
        cpu) resume= ;;
        resume) cpu= ;;
        *) fail_usage "--only takes cpu or resume, not '${2:-}'" ;;
      esac
      shift ;;
    -D?*) cmake_args+=("$1") ;;
    -*) fail_usage "unknown option $1 (bash scripts/bench.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$1' (bash scripts/bench.sh --help lists the options)" ;;
  esac
  shift
done
bash scripts/install-deps.sh

build=build/release
cmake --preset release "${cmake_args[@]}" >/dev/null
cmake --build "$build" --target image_benchmark sweep_benchmark prove_benchmark flip_census s3wake os_boot firmware_os firmware_os_control \
  os_guest
[[ -z $build_only ]] || exit 0
if [[ -n $cpu ]]; then
  cmake --build "$build" --target image_benchmark_run
  "$build/benchmarks/sweep_benchmark"
  "$build/benchmarks/prove_benchmark"
  bash benchmarks/whole_diff.sh "$build/s3wake" "$build/S3WakeFilterPei.efi" \
    "$build/S3WakeFilterPei-mingw.efi"
  bash benchmarks/whole_check.sh "$build/s3wake" "$build/S3WakeFilterPei.efi"
  "$build/benchmarks/flip_census" "$build/S3WakeFilterPei.efi" 4 | tail -n 5
fi
[[ -z $resume ]] || bash benchmarks/resume_time.sh "$build"
