#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of the toolchain is missing, and
# any packages named as arguments (a script's own extras). One run at a
# time on the machine: the scripts call it at their start, and CI runs some
# of them side by side; a second run waits for the first, then finds its
# packages there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config # host build
  clang-14 lld-14 llvm-14-dev      # the IA-32 image, and LLVM's PE/COFF reader and disassembler
  libgtest-dev libgmock-dev libbenchmark-dev
  libunicorn-dev                   # CPU emulation of the image
  libz3-dev                        # the prover's solver (s3wake prove)
  libcli11-dev nlohmann-json3-dev libfmt-dev
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686  # the second toolchain
  liblzma-dev                      # the LZMA step of firmware volumes
  ovmf-ia32 uefitool-cli           # the firmware image insert works on; an independent reader to check it
  qemu-system-x86                  # the boot tests: IA-32 OVMF under QEMU
  gtkwave                          # vcd2fst/fst2vcd read the --vcd waveforms back in the tests
  ovmf cpio                        # the OS's S3 cycles: X64 OVMF (IA-32 PEI, its PE32 and PE32+ images), the guest's initramfs
  dpkg-dev libglib2.0-dev libpixman-1-dev meson libfdt-dev flex bison  # the QEMU test bed, from source
  make nasm acpica-tools uuid-dev python3-distutils bc  # the PI reference kit (BaseTools, OVMF) from source
  python3-jsonschema               # the JSON reports held to their schemas
  jq                               # the scripts read s3wake's JSON reports
  "$@"
)

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

# Debian's source packages (qemu for the test bed, edk2 for the kit) are
# fetched by the build scripts through a private source list in the cache
# (scripts/lib/debian-source.sh): the system's apt configuration is only
# read. An older version of this script wrote a deb-src file into /etc/apt;
# it is no longer needed, and as the system's configuration it is said, not
# removed.
old_deb_src=/etc/apt/sources.list.d/s3wake-deb-src.sources
if [[ -e $old_deb_src ]]; then
  echo "install-deps.sh: note: $old_deb_src, written by an older install-deps.sh, is no longer needed" \
       "(sudo rm $old_deb_src removes it)" >&2
fi

die() {
  echo "install-deps.sh: error: $*" >&2
  exit 1
}
source "$(dirname "$0")/lib/build-cache.sh"
build_cache_lock "$build_cache_root/install-deps.lock"

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q {build_cache_lock_fd}>&-
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" \
    {build_cache_lock_fd}>&-
fi
