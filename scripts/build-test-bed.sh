#!/usr/bin/env bash
# Builds the QEMU test bed: Debian's qemu 7.2 source package with the patch
# set in qemu_test_bed/ applied, configured as small as the boot tests allow
# (x86_64 system emulation, TCG only, the q35 devices in
# qemu_test_bed/devices.mak), into build/test-bed/qemu-system-x86_64. Never
# installed: run it from there with -L /usr/share/qemu -L /usr/share/seabios.
#
# The result is kept, keyed by the source version and a hash of the patch
# set, the device list and the configure options: a second run with the same
# key does nothing, so a clone builds it once. Any change rebuilds from a
# clean source tree.
#
# The source is the version pinned in qemu_test_bed/qemu-source-version when
# the mirror still has it; once the mirror has moved on to a newer Debian
# revision of 7.2, the newest 7.2 it has, said on stderr. The patches apply
# with no fuzz or the build stops, naming the patch.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
  echo "usage: bash scripts/build-test-bed.sh   (no arguments; builds build/test-bed/qemu-system-x86_64)" >&2
  exit 2
fi

die() {
  echo "build-test-bed.sh: error: $*" >&2
  exit 1
}

bash scripts/install-deps.sh

bed=qemu_test_bed
out=$PWD/build/test-bed
configure_options=(
  --target-list=x86_64-softmmu --enable-tcg
  --without-default-features --without-default-devices --with-devices-x86_64=s3wake-test-bed
  --disable-docs --disable-tools --disable-werror --disable-debug-info --disable-install-blobs
  --enable-trace-backends=log --enable-fdt=system
)

# ---- Which source ------------------------------------------------------------
pinned=$(<"$bed/qemu-source-version")
installed=$(dpkg-query -W -f='${source:Version}' qemu-system-x86 2>/dev/null || true)
mapfile -t available < <(apt-cache showsrc qemu 2>/dev/null | sed -n 's/^Version: //p')
((${#available[@]})) || die "apt knows no qemu source package: no deb-src entry? (scripts/install-deps.sh adds one)"
newest_72=
for v in "${available[@]}"; do
  [[ $v == 1:7.2+* ]] || continue
  if [[ -z $newest_72 ]] || dpkg --compare-versions "$v" gt "$newest_72"; then newest_72=$v; fi
done
version=
for v in "$pinned" "$installed"; do
  [[ -n $v && " ${available[*]} " == *" $v "* ]] && { version=$v; break; }
done
if [[ -z $version ]]; then
  [[ -n $newest_72 ]] || die "the mirror has no qemu 7.2 source (it has ${available[*]}); the patch set is for 7.2"
  version=$newest_72
fi
if [[ $version != "$pinned" ]]; then
  echo "build-test-bed.sh: note: qemu source $pinned is no longer on the mirror; building $version" \
       "(installed binaries: ${installed:-none})" >&2
fi

mapfile -t patches < <(grep -v -e '^#' -e '^[[:space:]]*$' "$bed/series")
key=$(
  {
    echo "qemu $version"
    printf '%s\n' "${configure_options[@]}"
    cat "$bed/series" "$bed/devices.mak"
    for p in "${patches[@]}"; do cat "$bed/patches/$p"; done
  } | sha256sum | cut -c1-16
)
if [[ -x $out/qemu-system-x86_64 && "$(cat "$out/key" 2>/dev/null)" == "$key" ]]; then
  echo "QEMU test bed up to date: $out/qemu-system-x86_64 (qemu $version, key $key)"
  exit 0
fi

now() { date +%s.%N; }
since() { printf '%.1f' "$(echo "$(now) - $1" | bc)"; }

# ---- Fetch and unpack, then patch a clean tree --------------------------------
echo "Building the QEMU test bed: qemu $version with ${#patches[@]} patches (key $key); logs in $out"
rm -rf "$out/src" "$out/build" "$out/key" "$out/qemu-system-x86_64" "$out/patch.log"
mkdir -p "$out/download" "$out/build"
t=$(now)
(cd "$out/download" && apt-get source -q --download-only "qemu=$version") >"$out/fetch.log" 2>&1 ||
  die "apt-get source qemu=$version failed (see $out/fetch.log)"
dsc=$out/download/qemu_${version#*:}.dsc
dpkg-source -x "$dsc" "$out/src" >>"$out/fetch.log" 2>&1 || die "dpkg-source could not unpack $dsc (see $out/fetch.log)"
fetch_seconds=$(since "$t")

for p in "${patches[@]}"; do
  [[ -f $bed/patches/$p ]] || die "$bed/series names $p, which is not in $bed/patches"
  patch -d "$out/src" -p1 --forward --batch --fuzz=0 <"$bed/patches/$p" >>"$out/patch.log" 2>&1 ||
    die "$p does not apply to qemu $version (see $out/patch.log)"
done
cp "$bed/devices.mak" "$out/src/configs/devices/x86_64-softmmu/s3wake-test-bed.mak"

# ---- Configure and build ------------------------------------------------------
t=$(now)
(cd "$out/build" && ../src/configure "${configure_options[@]}") >"$out/configure.log" 2>&1 ||
  die "configure failed (see $out/configure.log)"
configure_seconds=$(since "$t")
t=$(now)
ninja -C "$out/build" -j "$(nproc)" qemu-system-x86_64 >"$out/build.log" 2>&1 ||
  die "the build failed (see $out/build.log)"
build_seconds=$(since "$t")

cp "$out/build/qemu-system-x86_64" "$out/qemu-system-x86_64.tmp"
mv "$out/qemu-system-x86_64.tmp" "$out/qemu-system-x86_64"
echo "$key" >"$out/key"
echo "Built $out/qemu-system-x86_64: fetch and unpack ${fetch_seconds} s, configure ${configure_seconds} s," \
     "build ${build_seconds} s on $(nproc) cores"
