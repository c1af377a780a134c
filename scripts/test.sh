#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test:
# the host build, the image file, and the image under emulation. The QEMU
# test bed is built first (once per clone: about two minutes on two cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-test-bed.sh

build=build/test
cmake --preset test
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
