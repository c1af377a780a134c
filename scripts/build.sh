#!/usr/bin/env bash
# Builds S3WakeFilterPei.efi and shows what it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build"

image="$PWD/$build/S3WakeFilterPei.efi"
echo
echo "Image: $image"
echo "Size:  $(stat -c %s "$image") bytes"
llvm-objdump-14 -p -h "$image" |
  awk '/^ImageBase/ {print "Base:  0x" $2}
       /^AddressOfEntryPoint/ {print "Entry: RVA 0x" $2 " (S3WakeFilterEntry)"}
       /^Subsystem/ {print "Subsystem: " $2 " " $3 " " $4 " " $5 " " $6}
       /^ *[0-9]+ \.text/ {print "Code:  0x" $3 " bytes in " $2 " at 0x" $4}'
