#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test:
# the host build, the image file, and the image under emulation. The QEMU
# test bed is built first (once per machine, into a cache outside the clone:
# about four minutes on two cores), then the PI reference kit's builds of
# the module and of OVMF with it (scripts/platform-build.sh, cached the same
# way).
#   bash scripts/test.sh [--build | --only host|qemu]
# Tests run on every core (the QEMU boots one at a time); CTEST_PARALLEL_LEVEL=N
# runs them N at a time. --only splits the run in two for CI: the host tests,
# and the tests that boot QEMU (label qemu), so that each half can be given
# the cores it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [--build | --only host|qemu]
Builds everything in build/test with AddressSanitizer and UBSan (the QEMU
test bed first, once per machine) and runs every test on every core, the
QEMU boots one at a time; CTEST_PARALLEL_LEVEL=N runs them N at a time.

Options:
  --build       build only; run nothing
  --only host   the tests that boot no QEMU guest
  --only qemu   the tests that boot one (ctest label qemu), and those that
                need their runs
  -h, --help    this help
USAGE
}
fail_usage() {
  echo "test.sh: error: $*" >&2
  exit 2
}

build_only= only=()
(($# <= 2)) || fail_usage "one option at most, --build or --only host|qemu; $# arguments given ($*)"
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  --build) (($# == 1)) || fail_usage "--build takes no argument, not '$2'"; build_only=yes ;;
  --only)
    case ${2:-} in
      host) only=(-LE qemu) ;;
      qemu) only=(-L qemu) ;;
      "") fail_usage "--only takes host or qemu" ;;
      *) fail_usage "--only takes host or qemu, not '$2'" ;;
    esac ;;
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
ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "${only[@]}"
