#!/usr/bin/env bash
# Makes the S3 test guest from Debian's packages without installing them:
# the amd64 kernel that linux-image-amd64 depends on today, and busybox-static
# as the whole userland, in an initramfs whose /init is init.sh.
#   make_guest.sh OUT_DIR INIT_SCRIPT
# Writes OUT_DIR/vmlinuz, OUT_DIR/initrd.img and OUT_DIR/packages.txt (the
# packages and versions used).
# The packages, and the guest made from them, are kept in a cache outside the
# clone that every build tree and clone on the machine shares:
#   ${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/guest/debs/   the .debs as fetched
#   .../guest/<key>/   vmlinuz, initrd.img, packages.txt
# The key covers both packages' versions, init.sh and this script: a new
# kernel in the archive or a changed init makes a new entry. An entry appears
# whole, in one rename.
set -euo pipefail
out=$1 init=$2
cache=${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/guest
debs=$cache/debs
mkdir -p "$debs" "$out"

fail() { echo "make_guest.sh: error: $*" >&2; exit 1; }

kernel=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[[ -n $kernel ]] || fail "apt-cache knows no linux-image-amd64 (run apt-get update)"

candidate() {  # candidate PACKAGE: the version apt would fetch
  local version
  version=$(apt-cache policy "$1" | awk '$1 == "Candidate:" { print $2 }')
  [[ -n $version && $version != "(none)" ]] || fail "apt-cache has no candidate for $1"
  echo "$version"
}
kernel_version=$(candidate "$kernel")
busybox_version=$(candidate busybox-static)

key=$({ echo "$kernel $kernel_version"; echo "busybox-static $busybox_version"
        cat "$init" "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-16)
entry=$cache/$key
install_guest() {  # the entry's files into OUT_DIR, each by one rename
  local f
  for f in packages.txt vmlinuz initrd.img; do
    cp "$entry/$f" "$out/$f.tmp"
    mv "$out/$f.tmp" "$out/$f"
  done
}
if [[ -f $entry/initrd.img ]]; then
  install_guest
  echo "The S3 test guest from the cache: $entry"
  exit 0
fi

# The archive's candidate of each, as the key says.
fetch() { bash "$(dirname "$0")/../../fetch_deb.sh" "$1" "$debs"; }  # the path of its .deb, fetched when missing
kernel_deb=$(fetch "$kernel")
busybox_deb=$(fetch busybox-static)

work=$(mktemp -d "$cache/$key.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Only the kernel image: the guest loads no modules (serial, RTC, ACPI sleep
# and devtmpfs are built in).
mkdir -p "$work/kernel"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*'
cp "$work/kernel/boot/"vmlinuz-* "$work/vmlinuz"

root=$work/initramfs
dpkg-deb -x "$busybox_deb" "$work/busybox"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys"
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
for applet in sh mount cat poweroff sleep reboot dd od printf; do ln -s busybox "$root/bin/$applet"; done
install -m 0755 "$init" "$root/init"
# Byte for byte the same archive from the same packages and script.
find "$root" -exec touch -h -d @0 {} +
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --reproducible -R 0:0 --quiet) >"$work/initrd.img"

{
  echo "$(dpkg-deb -f "$kernel_deb" Package) $(dpkg-deb -f "$kernel_deb" Version)"
  echo "$(dpkg-deb -f "$busybox_deb" Package) $(dpkg-deb -f "$busybox_deb" Version)"
} >"$work/packages.txt"
rm -rf "$work/kernel" "$work/busybox" "$root"
# Into the cache in one rename; when another build got there first, its entry stands.
mv -T "$work" "$entry" 2>/dev/null || rm -rf "$work"
trap - EXIT
install_guest
