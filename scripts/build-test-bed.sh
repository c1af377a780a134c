#!/usr/bin/env bash
# Builds the QEMU test bed: Debian's qemu 7.2 source package with the patch
# set in qemu_test_bed/ applied, configured as small as the boot tests allow
# (x86_64 system emulation, TCG only, the q35 devices in
# qemu_test_bed/devices.mak). Never installed: run it with
# -L /usr/share/qemu -L /usr/share/seabios.
#
#   bash scripts/build-test-bed.sh [--dry-run]
#
# The binary lives in a cache outside the clone, keyed by the source version
# and a hash of the patch set, the device list, the configure options and
# the toolchain (compilers, linker, meson and ninja):
#   ${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/test-bed/<key>/qemu-system-x86_64
# and build/test-bed/qemu-system-x86_64 is a symbolic link to it. A run whose
# key is in the cache builds nothing, so a fresh clone on a machine that has
# built it once does not build it again. A build works in <key>.work beside
# the entry, one build per key at a time, and renames its result into place
# when it is complete: a cached entry is whole, and no other key touches it.
#
# The source is the version pinned in qemu_test_bed/qemu-source-version,
# fetched through a private source list in the cache (scripts/lib/
# debian-source.sh; /etc/apt is left as it is). When the private lists do
# not have it, they are updated once; when the archive
# has moved on to a newer Debian revision of 7.2, the newest 7.2 it has is
# built, said on stderr. The patches are written for QEMU 7.2.x, and any other
# upstream version is refused. The patches apply with no fuzz or the build
# stops, naming the patch.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bash scripts/build-test-bed.sh [--dry-run]"
fail_usage() {
  echo "build-test-bed.sh: error: $*" >&2
  exit 2
}
dry_run=
for arg; do
  case $arg in
    -h | --help)
      cat <<EOF
$usage
Builds the QEMU test bed (Debian's qemu 7.2 with the patches in qemu_test_bed/)
into a cache outside the clone, and links build/test-bed/qemu-system-x86_64 to it.

Options:
  --dry-run    say which qemu source it would build, its cache key, the toolchain
               in the key and whether the cache has it; install, fetch, build and
               link nothing
  -h, --help   this help
Cache: \${S3WAKE_CACHE:-\${XDG_CACHE_HOME:-\$HOME/.cache}/s3wake}/test-bed/<key>/
EOF
      exit 0
      ;;
    --dry-run) dry_run=yes ;;
    -*) fail_usage "unknown option $arg (bash scripts/build-test-bed.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$arg' (bash scripts/build-test-bed.sh --help lists the options)" ;;
  esac
done

die() {
  echo "build-test-bed.sh: error: $*" >&2
  exit 1
}

[[ -n $dry_run ]] || bash scripts/install-deps.sh
source scripts/lib/build-cache.sh
source scripts/lib/debian-source.sh

bed=qemu_test_bed
link=build/test-bed/qemu-system-x86_64
cache=$build_cache_root/test-bed
configure_options=(
  --target-list=x86_64-softmmu --enable-tcg
  --without-default-features --without-default-devices --with-devices-x86_64=s3wake-test-bed
  --disable-docs --disable-tools --disable-werror --disable-debug-info --disable-install-blobs
  --enable-trace-backends=log --enable-fdt=system
)

# ---- Which source ------------------------------------------------------------
# The patches are written for upstream QEMU 7.2.x: a Debian version whose
# upstream part (between the epoch and the Debian revision) is 7.2, 7.2.N,
# or either with a +repack suffix.
is_72() {
  local upstream=${1#*:}
  upstream=${upstream%-*}
  [[ $upstream =~ ^7\.2(\.[0-9]+)?([+~].*)?$ ]]
}
pinned=$(<"$bed/qemu-source-version")
is_72 "$pinned" || die "$bed/qemu-source-version pins qemu $pinned, not 7.2.x, which the patches are written for"
debian_source_versions qemu "$pinned"
installed=$(dpkg-query -W -f='${source:Version}' qemu-system-x86 2>/dev/null || true)
debian_source_choose "$pinned" "$installed" is_72
version=$debian_source_chosen
[[ -n $version ]] ||
  die "the archive has no qemu 7.2.x source (it has ${debian_source_listed[*]}); the patches are written for 7.2.x"
if [[ $version != "$pinned" ]]; then
  echo "build-test-bed.sh: note: qemu source $pinned is no longer in the archive; building $version" \
       "(installed binaries: ${installed:-none})" >&2
fi

mapfile -t patches < <(grep -v -e '^#' -e '^[[:space:]]*$' "$bed/series")
# The toolchain that compiles QEMU: the C and C++ compilers configure takes
# (CC and CXX, else cc and c++), the linker, and meson and ninja, which
# drive the build. A tool that is not there (a dry run before
# install-deps.sh) is "none", and the key differs from the installed one's.
toolchain=$(
  for tool in "${CC:-cc}" "${CXX:-c++}" ld meson ninja; do
    said=$("$tool" --version 2>/dev/null | head -1 || true)
    echo "$tool: ${said:-none}"
  done
)
key=$(
  {
    echo "qemu $version"
    echo "$toolchain"
    printf '%s\n' "${configure_options[@]}"
    cat "$bed/series" "$bed/devices.mak"
    for p in "${patches[@]}"; do cat "$bed/patches/$p"; done
  } | build_cache_key
)
entry=$cache/$key

if [[ -n $dry_run ]]; then
  echo "qemu source: $version"
  echo "key: $key"
  echo "toolchain: $(paste -sd';' <<<"$toolchain" | sed 's/;/; /g')"
  if [[ -x $entry/qemu-system-x86_64 ]]; then
    echo "cached: $entry/qemu-system-x86_64"
  else
    echo "not cached: $entry/qemu-system-x86_64"
  fi
  exit 0
fi

# build/test-bed/qemu-system-x86_64 -> the entry, replaced in one rename. An
# older script built in build/test-bed itself: what it left goes.
link_entry() {
  mkdir -p "$(dirname "$link")"
  rm -rf build/test-bed/src build/test-bed/build build/test-bed/download build/test-bed/key build/test-bed/*.log
  if [[ $(readlink "$link" 2>/dev/null) != "$entry/qemu-system-x86_64" ]]; then
    ln -sfn "$entry/qemu-system-x86_64" "$link.tmp"
    mv -fT "$link.tmp" "$link"
  fi
}
up_to_date() {
  link_entry
  echo "QEMU test bed up to date: $link -> $entry/qemu-system-x86_64 (qemu $version, key $key)"
  exit 0
}
[[ ! -x $entry/qemu-system-x86_64 ]] || up_to_date

# One build per key: a second run waits for the first, then finds its result.
build_cache_lock "$entry.lock"
[[ ! -x $entry/qemu-system-x86_64 ]] || up_to_date

# ---- Fetch and unpack, then patch a clean tree --------------------------------
work=$entry.work
echo "Building the QEMU test bed: qemu $version with ${#patches[@]} patches (key $key); logs in $work"
rm -rf "$work" "$entry.tmp"
mkdir -p "$work/download" "$work/build"
t=$(build_clock)
debian_source_fetch qemu "$version" "$work/download" "$work/fetch.log"
dsc=$work/download/qemu_${version#*:}.dsc
dpkg-source -x "$dsc" "$work/src" >>"$work/fetch.log" 2>&1 || die "dpkg-source could not unpack $dsc (see $work/fetch.log)"
upstream=$(<"$work/src/VERSION")
[[ $upstream =~ ^7\.2\.[0-9]+$ ]] || die "qemu $version unpacks as QEMU $upstream, not 7.2.x, which the patches are written for"
fetch_seconds=$(build_seconds_since "$t")

for p in "${patches[@]}"; do
  [[ -f $bed/patches/$p ]] || die "$bed/series names $p, which is not in $bed/patches"
  patch -d "$work/src" -p1 --forward --batch --fuzz=0 <"$bed/patches/$p" >>"$work/patch.log" 2>&1 ||
    die "$p does not apply to qemu $version (see $work/patch.log)"
done
cp "$bed/devices.mak" "$work/src/configs/devices/x86_64-softmmu/s3wake-test-bed.mak"

# ---- Configure and build ------------------------------------------------------
t=$(build_clock)
(cd "$work/build" && ../src/configure "${configure_options[@]}") >"$work/configure.log" 2>&1 ||
  die "configure failed (see $work/configure.log)"
configure_seconds=$(build_seconds_since "$t")
t=$(build_clock)
ninja -C "$work/build" -j "$(nproc)" qemu-system-x86_64 >"$work/build.log" 2>&1 ||
  die "the build failed (see $work/build.log)"
build_seconds=$(build_seconds_since "$t")

# ---- Into the cache: the entry appears whole, in one rename --------------------
mkdir "$entry.tmp"
cp "$work/build/qemu-system-x86_64" "$work"/*.log "$entry.tmp/"
{
  echo "qemu $version, QEMU $upstream, patches: ${patches[*]}"
  echo "$toolchain"
} >"$entry.tmp/source"
mv -T "$entry.tmp" "$entry"
rm -rf "$work"
link_entry
echo "Built $entry/qemu-system-x86_64 (linked from $link): fetch and unpack ${fetch_seconds} s," \
     "configure ${configure_seconds} s, build ${build_seconds} s on $(nproc) cores"
