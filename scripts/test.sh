#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test:
# the host build, the image file, and the image under emulation. The QEMU
# test bed is built first (once per machine, into a cache outside the clone:
# about four minutes on two cores), then the PI reference kit's builds of
# the module and of OVMF with it (scripts/platform-build.sh, cached the same
# way).
#   bash scripts/test.sh [--build]   (--build: build only, run nothing)
# Tests run on every core; CTEST_PARALLEL_LEVEL=N runs them N at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [--build]
Builds everything in build/test with AddressSanitizer and UBSan (the QEMU
test bed first, once per clone) and runs every test on every core;
CTEST_PARALLEL_LEVEL=N runs them N at a time.

Options:
  --build      build only; run nothing
  -h, --help   this help
USAGE
}
fail_usage() {
  echo "test.sh: error: $*" >&2
  exit 2
}

build_only=
(($# <= 1)) || fail_usage "one argument at most, --build; $# given ($*)"
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  --build) build_only=yes ;;
  "") ;;
  -*) fail_usage "unknown option $1 (bash scripts/test.sh --help lists them)" ;;
  *) fail_usage "unexpected argument '$1' (bash scripts/test.sh --help lists the options)" ;;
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
