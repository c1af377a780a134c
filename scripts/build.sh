#!/usr/bin/env bash
# Builds S3WakeFilterPei.efi, shows what it is, and runs it under emulation
# on the canonical machines: a normal boot, a resume from S3 that the board
# lets go back to sleep, and a short scenario of wakes that ends in a boot.
# -DNAME=VALUE goes to CMake, e.g. -DS3WAKE_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/build.sh [-DNAME=VALUE ...]
Builds S3WakeFilterPei.efi and its firmware file in build/release, shows what
the image is, and runs it under emulation: a normal boot, a resume from S3
that the board lets go back to sleep, and a short scenario of wakes.

Options:
  -DNAME=VALUE   a CMake definition for the build, e.g.
                 -DS3WAKE_SANITIZE=ON
  -h, --help     this help
USAGE
}
fail_usage() {
  echo "build.sh: error: $*" >&2
  exit 2
}

cmake_args=()
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -D?*) cmake_args+=("$1") ;;
    -*) fail_usage "unknown option $1 (bash scripts/build.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$1' (bash scripts/build.sh --help lists the options)" ;;
  esac
  shift
done
bash scripts/install-deps.sh

build=build/release
cmake --preset release "${cmake_args[@]}" >/dev/null
# doc_images: the wrong images the pages show refused, so that each command
# a page shows runs after this script.
cmake --build "$build" --target s3wake_image s3wake_mingw_image s3wake s3wake_ffs doc_images

sim="$build/s3wake"
echo
"$sim" info
echo "Module file: $build/S3WakeFilterPei.ffs, $(stat -c %s "$build/S3WakeFilterPei.ffs") bytes"
echo
echo "== Normal boot: sleep-type byte 0x00 =="
"$sim" dispatch --sleep-type-byte 0x00 --board 00 | tail -n +3
echo
echo "== Resume from S3, board allows a re-suspend =="
"$sim" dispatch --sleep-type-byte 0x0C --board 00 | tail -n +3
echo
echo "== Scenario: two wakes the board lets go back to sleep, then one it holds awake =="
"$sim" scenario --wake gpe6:00 --wake gpe6:00 --wake gpe6:10 | tail -n +3
