#!/usr/bin/env bash
# Makes the S3 test guest from Debian's packages without installing them:
# the amd64 kernel that linux-image-amd64 depends on today, and busybox-static
# as the whole userland, in an initramfs whose /init is init.sh.
#   make_guest.sh OUT_DIR INIT_SCRIPT
# Writes OUT_DIR/vmlinuz, OUT_DIR/initrd.img and OUT_DIR/packages.txt (the
# packages and versions used). A package already fetched is not fetched again.
set -euo pipefail
out=$1 init=$2
debs=$out/debs
mkdir -p "$debs"

fail() { echo "make_guest.sh: error: $*" >&2; exit 1; }

kernel=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[[ -n $kernel ]] || fail "apt-cache knows no linux-image-amd64 (run apt-get update)"

fetch() { bash "$(dirname "$0")/../../fetch_deb.sh" "$1" "$debs"; }  # the path of its .deb, fetched when missing

kernel_deb=$(fetch "$kernel")
busybox_deb=$(fetch busybox-static)

# Only the kernel image: the guest loads no modules (serial, RTC, ACPI sleep
# and devtmpfs are built in).
rm -rf "$out/kernel"
mkdir -p "$out/kernel"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$out/kernel" --wildcards './boot/vmlinuz-*'
cp "$out/kernel/boot/"vmlinuz-* "$out/vmlinuz.tmp"

root=$out/initramfs
rm -rf "$root" "$out/busybox"
dpkg-deb -x "$busybox_deb" "$out/busybox"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys"
cp "$out/busybox/bin/busybox" "$root/bin/busybox"
for applet in sh mount cat poweroff sleep reboot dd od printf; do ln -s busybox "$root/bin/$applet"; done
install -m 0755 "$init" "$root/init"
# Byte for byte the same archive from the same packages and script.
find "$root" -exec touch -h -d @0 {} +
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --reproducible -R 0:0 --quiet) >"$out/initrd.img.tmp"

{
  echo "$(dpkg-deb -f "$kernel_deb" Package) $(dpkg-deb -f "$kernel_deb" Version)"
  echo "$(dpkg-deb -f "$busybox_deb" Package) $(dpkg-deb -f "$busybox_deb" Version)"
} >"$out/packages.txt"
mv "$out/vmlinuz.tmp" "$out/vmlinuz"
mv "$out/initrd.img.tmp" "$out/initrd.img"
rm -rf "$out/kernel" "$out/busybox" "$root"  # the .debs stay, for the next build
