#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of the toolchain is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config # host build
  clang-14 lld-14 llvm-14-dev      # the IA-32 image, and LLVM's PE/COFF reader and disassembler
  libgtest-dev libgmock-dev libbenchmark-dev
  libunicorn-dev                   # CPU emulation of the image
  libcli11-dev nlohmann-json3-dev libfmt-dev
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686  # the second toolchain
  liblzma-dev                      # the LZMA step of firmware volumes
  ovmf-ia32 uefitool-cli           # the firmware image insert works on; an independent reader to check it
  ovmf                             # the x64 firmware: its PE32 and PE32+ images, for the PE reader's tests
  qemu-system-x86                  # the boot tests: IA-32 OVMF under QEMU
  gtkwave                          # vcd2fst/fst2vcd read the --vcd waveforms back in the tests
  xvfb x11-apps imagemagick        # scripts/waveform_picture.sh: GTKWave on a virtual display, its picture
  ovmf cpio                        # the OS's S3 cycles: X64 OVMF (IA-32 PEI), the guest's initramfs
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
