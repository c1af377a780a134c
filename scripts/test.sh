#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test:
# the host build, the image file, and the image under emulation. The QEMU
# test bed is built first (once per clone: about two minutes on two cores),
# then the PI reference kit's builds of the module and of OVMF with it
# (scripts/platform-build.sh, cached by content outside the clone).
#   bash scripts/test.sh [--build]   (--build: build only, run nothing)
# Tests run on every core; CTEST_PARALLEL_LEVEL=N runs them N at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=
case ${1:-} in
  --build) build_only=yes ;;
  "") ;;
  *) echo "usage: bash scripts/test.sh [--build]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
bash scripts/build-test-bed.sh

build=build/test
cmake --preset test
cmake --build "$build"
# The kit's builds take the image and the tool from this tree.
S3WAKE_BUILD_DIR=$build bash scripts/platform-build.sh
[[ -z $build_only ]] || exit 0
ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
