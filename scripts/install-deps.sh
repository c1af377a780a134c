#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of the toolchain is missing, and
# any packages named as arguments (a script's own extras).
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
  "$@"
)

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
updated=

# The QEMU test bed is built from Debian's qemu source package, which apt
# fetches only through a deb-src entry. One is added, once, in a file of its
# own, for exactly the Debian suites the deb entries name (deb822 stanzas and
# one-line entries alike), so that the source matches the installed binaries.
deb_src_file=/etc/apt/sources.list.d/s3wake-deb-src.sources
deb_src=$(
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f && $f != "$deb_src_file" ]] || continue
    # Paragraph mode: one stanza a record; comments dropped, Types replaced.
    awk -v RS= '{
      out = ""; deb = 0; debian = 0; n = split($0, line, "\n")
      for (i = 1; i <= n; i++) {
        if (line[i] ~ /^#/) continue
        if (line[i] ~ /^Types:/) { deb = (line[i] ~ /[ \t]deb([ \t]|$)/ && line[i] !~ /deb-src/); line[i] = "Types: deb-src" }
        if (line[i] ~ /^URIs:.*debian/) debian = 1
        out = out line[i] "\n"
      }
      if (deb && debian) print out
    }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f ]] || continue
    sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\(.*debian.*\)$/\2/p' "$f" | while read -r uri suite components; do
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$components"
    done
  done
)
if [[ -n $deb_src && $deb_src != "$(cat "$deb_src_file" 2>/dev/null)" ]]; then
  echo "Adding a deb-src entry for Debian's source packages: $deb_src_file"
  printf '%s\n' "$deb_src" | "${sudo_cmd[@]}" tee "$deb_src_file" >/dev/null
  "${sudo_cmd[@]}" apt-get update -q
  updated=yes
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  [[ -n $updated ]] || "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
