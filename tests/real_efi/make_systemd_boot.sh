#!/usr/bin/env bash
# A real EFI binary from Debian's archive, as the PE reader meets them:
# systemd-boot's x64 boot loader, out of the systemd-boot-efi package
# (fetched, not installed).
#   make_systemd_boot.sh OUT_DIR
# Writes OUT_DIR/systemd-bootx64.efi and OUT_DIR/package.txt (the package
# and version it came from); the .deb stays in OUT_DIR/debs for the next build.
set -euo pipefail
out=$1
here=$(dirname "$0")
deb=$(bash "$here/../fetch_deb.sh" systemd-boot-efi "$out/debs")
rm -rf "$out/unpacked"
dpkg-deb -x "$deb" "$out/unpacked"
cp "$out/unpacked/usr/lib/systemd/boot/efi/systemd-bootx64.efi" "$out/systemd-bootx64.efi.tmp"
echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" >"$out/package.txt"
mv "$out/systemd-bootx64.efi.tmp" "$out/systemd-bootx64.efi"
rm -rf "$out/unpacked"
