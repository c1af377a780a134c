#!/usr/bin/env bash
# The module in a platform build: the PI reference kit's own tools build it
# from its INFs (S3WakeFilterPkg.dec at the top of the repository), and build
# a firmware from source with it listed in the platform's DSC and FDF.
#
#   bash scripts/platform-build.sh [--dry-run]
#
# 1. Fetches the kit's source (Debian's edk2 source package: the version
#    pinned in platform_build/kit-source-version, through a private source
#    list in the cache, scripts/lib/debian-source.sh; when its lists do not
#    have it they are updated once, and when it is still not there the
#    installed ovmf's source, or else the newest in the archive, is built,
#    said on stderr) and builds its BaseTools.
# 2. Builds the package on its own (platform_build/S3WakeFilterPkg.dsc and
#    .fdf): the module from its source INF with CLANGPDB (clang and lld-link)
#    at the shipped image's base, and its firmware file three ways (the
#    source INF through a PEIM rule, the shipped image by a FILE PEIM
#    statement, the binary INF through a rule for binary modules); then the
#    same source INF with GCC5.
# 3. Builds OVMF from source, its PEI IA-32 and its DXE X64
#    (OvmfPkgIa32X64, SMM and S3 as Debian's build has them; no secure
#    boot, TPM, shell or iSCSI), with the lines a platform adds
#    (platform_build/ovmf-*.fragment: UefiCpuPkg's CpuIoPei and the module in
#    the DSC and the PEI volume, and the POSTBUILD check of the flash image).
#    The image is not marked fixed and has no relocation to apply, so the
#    kit's GenFv bases it where its PE32 data lands: each firmware is one
#    build. One workspace: the source INF with CLANGPDB (the firmware), the
#    binary INF, the module moved by another PEIM ahead of it, the control
#    without it, the wrong-base fixture (the module linked /FIXED, whose
#    build the POSTBUILD check must fail), and OVMF with GCC5.
#
# Everything heavy is kept in a content-keyed cache outside the clone,
# ${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/kit/<key>/: a
# second run with the same kit version, package, fragments, module sources
# and toolchain builds nothing. Three keys, each covering the one before it:
# tools-<key> (the kit's source and BaseTools), module-<key> (the package on
# its own) and firmware-<key> (OVMF). A key's folder is complete once it
# holds its done mark; what a failed or interrupted run left (a folder
# without one) goes at the start of the next run. The results are copied to
# build/platform/. The last line names the firmware image. --dry-run says
# which kit source it would take, its keys and which the cache has, and
# installs, fetches and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/platform-build.sh [--dry-run]

Builds S3WakeFilterPei with the PI reference kit's tools from its INFs, and
OVMF (IA-32 PEI, X64 DXE) from source with the module in its DSC and FDF.
Heavy products are cached by content under
${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/kit/; the results
are copied to build/platform/. The last line names the firmware image.

Options:
  --dry-run    say which kit source it would build, its cache keys and which the
               cache has; install, fetch and build nothing
  -h, --help   this help
EOF
}
fail_usage() {
  echo "platform-build.sh: error: $*" >&2
  exit 2
}
dry_run=
for arg; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --dry-run) dry_run=yes ;;
    -*) fail_usage "unknown option $arg (bash scripts/platform-build.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$arg' (bash scripts/platform-build.sh --help lists the options)" ;;
  esac
done

die() {
  echo "platform-build.sh: error: $*" >&2
  exit 1
}

[[ -n $dry_run ]] || bash scripts/install-deps.sh >&2
source scripts/lib/build-cache.sh
source scripts/lib/debian-source.sh

repo=$PWD
out=$repo/build/platform
cache=$build_cache_root/kit
release=${S3WAKE_BUILD_DIR:-build/release}
clang_bin=/usr/lib/llvm-14/bin/
python=/usr/bin/python3  # Debian's, with distutils; not a pyenv one from PATH
s3wake=$repo/$release/s3wake
shipped=$repo/$release/S3WakeFilterPei.efi
shipped_ffs=$repo/$release/S3WakeFilterPei.ffs
if [[ -z $dry_run ]]; then
  mkdir -p "$out" "$cache"
  # One run at a time on a cache (another clone's run may be building the
  # same key). Under the lock, what an interrupted or failed run left (a
  # key's folder without its done mark) goes: about 0.4 GB for a firmware.
  build_cache_lock "$cache/.lock"
  for dir in "$cache"/tools-* "$cache"/module-* "$cache"/firmware-*; do
    [[ ! -d $dir || -e $dir/done ]] || rm -rf "$dir"
  done

  # ---- The shipped image, its firmware file and the tool --------------------
  # S3WAKE_BUILD_DIR: a build tree already configured (scripts/test.sh gives
  # its own); by default the release preset's.
  [[ -n ${S3WAKE_BUILD_DIR:-} ]] || cmake --preset release -B "$release" >/dev/null
  cmake --build "$release" --target s3wake s3wake_image s3wake_ffs >&2
fi

# ---- Which kit source -------------------------------------------------------
pinned=$(<platform_build/kit-source-version)
installed=$(dpkg-query -W -f='${source:Version}' ovmf 2>/dev/null || true)
debian_source_versions edk2 "$pinned" >&2
debian_source_choose "$pinned" "$installed"
version=$debian_source_chosen
if [[ $version != "$pinned" ]]; then
  echo "platform-build.sh: note: edk2 source $pinned is not in the archive; building $version" \
       "(installed ovmf: ${installed:-none})" >&2
fi

# ---- Toolchain ----------------------------------------------------------------
toolchain=$(
  {
    "${clang_bin}clang" --version | head -1
    "${clang_bin}lld-link" --version | head -1
    gcc --version | head -1
    nasm -v
    iasl -v 2>/dev/null | grep -m1 -i 'version'
    "$python" --version
  } 2>&1
)

# ---- The keys ------------------------------------------------------------------
tools_key=$(printf 'edk2 %s\n%s\n%s\n' "$version" "$(gcc --version | head -1)" "$("$python" --version)" | build_cache_key)

# The package as a platform tree takes it: the repository's package files,
# nothing else, in a folder named S3WakeFilterPkg; the binary INF's image
# and depex beside it, from the project's own build.
package_files=(
  S3WakeFilterPkg.dec
  wake_filter/S3WakeFilterPei.inf wake_filter/s3_wake_filter.cpp wake_filter/board_probe.cpp
  wake_filter/s3_wake_filter.h wake_filter/wake_filter_registers.h
  platform/pi_base.h platform/pi_pei_services.h platform/pi_ppi.h
  packaging/S3WakeFilterPeiBinary.inf packaging/check-flash-image.sh
  platform_build/S3WakeFilterPkg.dsc platform_build/S3WakeFilterPkg.fdf
)

# The package's key takes the shipped image and its firmware file, which the
# project's build makes: a dry run on a tree without them cannot know it.
package_key= firmware_key=
if [[ -e $shipped && -e $shipped_ffs ]]; then
  package_key=$(
    {
      echo "tools $tools_key"
      echo "$toolchain"
      for f in "${package_files[@]}"; do echo "== $f"; cat "$f"; done
      # The firmware file's hash, then the image's and the file's together:
      # the lines every cached entry was keyed by.
      sha256sum <"$shipped_ffs"
      cat "$shipped" "$shipped_ffs" | sha256sum
    } | build_cache_key
  )
fi

# Debian's shape of the firmware the guest runs on (4 MB, SMM, which its
# S3 resume goes through), less what the guest does not use: no secure boot,
# TPM, shell, iSCSI, IPv6, TLS or HTTP boot. (The IPv4 stack stays: this
# version's DSC sets network PCDs whatever NETWORK_ENABLE says, and without
# a network module nothing declares them.)
ovmf_flags=(
  -D FD_SIZE_4MB -D SMM_REQUIRE=TRUE
  -D SECURE_BOOT_ENABLE=FALSE -D TPM2_ENABLE=FALSE -D BUILD_SHELL=FALSE -D NETWORK_ISCSI_ENABLE=FALSE
)
[[ -z $package_key ]] || firmware_key=$(
  {
    echo "package $package_key"
    printf '%s\n' "${ovmf_flags[@]}"
    for f in platform_build/*.fragment; do echo "== $f"; cat "$f"; done
  } | build_cache_key
)

if [[ -n $dry_run ]]; then
  echo "edk2 source: $version"
  in_cache() {  # NAME KEY: the key and whether the cache has its folder, whole
    if [[ -z $2 ]]; then
      echo "unknown (no $shipped or $shipped_ffs: build the project first)"
    elif [[ -e $cache/$1-$2/done ]]; then
      echo "$2 (cached: $cache/$1-$2)"
    else
      echo "$2 (not cached: $cache/$1-$2)"
    fi
  }
  echo "tools key: $(in_cache tools "$tools_key")"
  echo "package key: $(in_cache module "$package_key")"
  echo "firmware key: $(in_cache firmware "$firmware_key")"
  exit 0
fi

[[ -n $package_key ]] || die "the project's build left no $shipped or $shipped_ffs"

# ---- 1. The kit's source and its BaseTools -----------------------------------
tools=$cache/tools-$tools_key
kit=$tools/edk2
times=()
if [[ ! -e $tools/done ]]; then
  echo "Fetching edk2 $version and building its BaseTools (key $tools_key) in $tools" >&2
  rm -rf "$tools"
  mkdir -p "$tools/download"
  t=$(build_clock)
  debian_source_fetch edk2 "$version" "$tools/download" "$tools/fetch.log" >&2
  dpkg-source -x "$tools/download/edk2_${version#*:}.dsc" "$kit" >>"$tools/fetch.log" 2>&1 ||
    die "dpkg-source could not unpack edk2 $version (see $tools/fetch.log)"
  rm -rf "$tools/download"
  fetch_seconds=$(build_seconds_since "$t")
  t=$(build_clock)
  make -C "$kit/BaseTools" -j "$(nproc)" PYTHON_COMMAND="$python" >"$tools/basetools.log" 2>&1 ||
    die "BaseTools did not build (see $tools/basetools.log)"
  basetools_seconds=$(build_seconds_since "$t")
  printf 'fetch %s\nbasetools %s\n' "$fetch_seconds" "$basetools_seconds" >"$tools/times"
  touch "$tools/done"
  times+=("fetch and unpack ${fetch_seconds} s" "BaseTools ${basetools_seconds} s")
else
  times+=("fetch and unpack $(sed -n 's/^fetch //p' "$tools/times") s and BaseTools $(sed -n 's/^basetools //p' "$tools/times") s, cached")
fi

stage_package() {  # DIR: writes DIR/S3WakeFilterPkg
  local dir=$1/S3WakeFilterPkg f
  rm -rf "$dir"
  for f in "${package_files[@]}"; do
    mkdir -p "$dir/$(dirname "$f")"
    cp "$f" "$dir/$f"
  done
  cp "$shipped" "$dir/packaging/S3WakeFilterPei.efi"
  # The depex: the data of the shipped firmware file's PEI_DEPEX section,
  # where s3wake's reader of firmware files finds it (its offset in the file
  # and its size, both counting the section's 4-byte header; a section of
  # 16 MB or more would have an 8-byte one).
  local offset bytes
  read -r offset bytes < <("$s3wake" --json fv "$shipped_ffs" |
    jq -r '[.file.sections[]? | select(.type == "PEI_DEPEX")] | select(length == 1) | "\(.[0].offset) \(.[0].bytes)"') || true
  [[ -n ${bytes:-} ]] && ((bytes > 4 && bytes < 0xFFFFFF)) ||
    die "$shipped_ffs: s3wake fv finds no one PEI_DEPEX section in it"
  dd if="$shipped_ffs" of="$dir/packaging/S3WakeFilterPei.depex" bs=1 skip=$((offset + 4)) count=$((bytes - 4)) status=none
}

# Sets up the kit's environment for a workspace: WORKSPACE, PACKAGES_PATH,
# Conf, and the kit's tools on PATH.
kit_env() {  # WORKSPACE PACKAGES_PATH
  export WORKSPACE=$1 PACKAGES_PATH=$2 EDK_TOOLS_PATH=$kit/BaseTools CONF_PATH=$1/Conf
  export PYTHON_COMMAND=$python CLANG_BIN=$clang_bin GCC5_BIN=
  mkdir -p "$CONF_PATH"
  # edksetup.sh copies the templates into Conf and puts BaseTools on PATH;
  # it is not written for set -euo pipefail, and it reads the positional
  # parameters as its own options.
  set --
  set +euo pipefail
  cd "$kit" && . ./edksetup.sh >/dev/null
  local status=$?
  cd "$repo"
  set -euo pipefail
  ((status == 0)) || die "edksetup.sh failed in $kit"
}

# ---- 2. The package on its own ------------------------------------------------
module=$cache/module-$package_key
if [[ ! -e $module/done ]]; then
  echo "Building the package on its own with the kit's tools (key $package_key) in $module" >&2
  rm -rf "$module"
  mkdir -p "$module/ws" "$module/out"
  stage_package "$module/pkgs"
  (
    kit_env "$module/ws" "$kit:$module/pkgs"
    cd "$module/ws"
    t=$(build_clock)
    build -p S3WakeFilterPkg/platform_build/S3WakeFilterPkg.dsc -a IA32 -t CLANGPDB -b RELEASE \
      -n "$(nproc)" >"$module/clangpdb.log" 2>&1 || die "the CLANGPDB build of the package failed (see $module/clangpdb.log)"
    echo "clangpdb $(build_seconds_since "$t")" >>"$module/times"
    t=$(build_clock)
    build -p S3WakeFilterPkg/platform_build/S3WakeFilterPkg.dsc -a IA32 -t GCC5 -b RELEASE \
      -m S3WakeFilterPkg/wake_filter/S3WakeFilterPei.inf -n "$(nproc)" >"$module/gcc5.log" 2>&1 ||
      die "the GCC5 build of the module failed (see $module/gcc5.log)"
    echo "gcc5 $(build_seconds_since "$t")" >>"$module/times"
  )
  b=$module/ws/Build/S3WakeFilterPkg
  cp "$b/RELEASE_CLANGPDB/IA32/S3WakeFilterPkg/wake_filter/S3WakeFilterPei/OUTPUT/S3WakeFilterPei.efi" \
     "$module/out/S3WakeFilterPei.efi"
  cp "$b/RELEASE_GCC5/IA32/S3WakeFilterPkg/wake_filter/S3WakeFilterPei/OUTPUT/S3WakeFilterPei.efi" \
     "$module/out/S3WakeFilterPei-gcc5.efi"
  # What the binary INF took: the shipped image and its depex.
  cp "$module/pkgs/S3WakeFilterPkg/packaging/S3WakeFilterPei.efi" "$module/out/shipped.efi"
  cp "$module/pkgs/S3WakeFilterPkg/packaging/S3WakeFilterPei.depex" "$module/out/shipped.depex"
  for fv in S3WAKE_SOURCE S3WAKE_FILE S3WAKE_RULE; do
    cp "$b/RELEASE_CLANGPDB/FV/$fv.Fv" "$module/out/$fv.Fv"
  done
  touch "$module/done"
  times+=("package: CLANGPDB $(sed -n 's/^clangpdb //p' "$module/times") s, GCC5 $(sed -n 's/^gcc5 //p' "$module/times") s")
else
  times+=("package: CLANGPDB $(sed -n 's/^clangpdb //p' "$module/times") s, GCC5 $(sed -n 's/^gcc5 //p' "$module/times") s, cached")
fi

# ---- 3. OVMF from source with the module ------------------------------------
# One workspace, one copy of the kit's tree; each firmware is one run of the
# kit's build on OVMF's DSC and FDF with the fragments in (the lines a
# platform adds, platform_build/ovmf-*.fragment). After the first, a run
# builds only what its lines change. Every firmware is built once.
firmware=$cache/firmware-$firmware_key
if [[ ! -e $firmware/done ]]; then
  echo "Building OVMF (IA-32 PEI, X64 DXE) with the module (key $firmware_key) in $firmware" >&2
  rm -rf "$firmware"
  mkdir -p "$firmware/ws" "$firmware/out"
  # The kit's tree, linked file by file (nothing is copied); the DSC and FDF
  # are written anew for each firmware from the kit's own.
  cp -al "$kit" "$firmware/edk2"
  ovmf_dsc=$firmware/edk2/OvmfPkg/OvmfPkgIa32X64.dsc ovmf_fdf=$firmware/edk2/OvmfPkg/OvmfPkgIa32X64.fdf
  mv "$ovmf_dsc" "$ovmf_dsc.kit" && mv "$ovmf_fdf" "$ovmf_fdf.kit"
  insert_after() {  # FILE ANCHOR FRAGMENT: FILE with FRAGMENT after the one line ANCHOR
    # The kit's files have CRLF line ends: the anchor is matched without
    # the CR, and the fragment's lines get one.
    local file=$1 anchor=$2 fragment=$3 n
    n=$(tr -d '\r' <"$file" | grep -c -x -F -- "$anchor" || true)
    [[ $n == 1 ]] || die "$file: the line '$anchor' is there $n times, not once: the fragment has no place"
    awk -v anchor="$anchor" -v fragment="$fragment" '
      { print; line = $0; cr = sub(/\r$/, "", line) ? "\r" : "" }
      line == anchor { while ((getline f < fragment) > 0) print f cr; close(fragment) }' "$file" >"$file.new"
    mv "$file.new" "$file"
  }
  fragment() { echo "$repo/platform_build/$1"; }
  # The firmware without the module: the flash description's lines less the
  # module's, and no check after the build (there is no module to check).
  grep -v S3WakeFilterPei "$(fragment ovmf-peifv.fdf.fragment)" >"$firmware/peifv-without-module.fragment"
  stage_package "$firmware/pkgs"
  # ovmf NAME TOOLCHAIN DSC_FRAGMENTS FDF_FRAGMENTS [RULES]: one firmware.
  # The fragments go in, in order, after their anchors: the components
  # after [Components.IA32], the check after [Defines], the PEI volume's
  # lines after CpuMpPei's, a rule at the end. Its log is NAME.log; the
  # build's status is left in ovmf_status (the wrong-base fixture's check
  # must fail it).
  ovmf() {
    local name=$1 toolchain=$2 dsc_fragments=$3 fdf_fragments=$4 rules=${5:-} f
    cp "$ovmf_dsc.kit" "$ovmf_dsc" && cp "$ovmf_fdf.kit" "$ovmf_fdf"
    for f in $dsc_fragments; do
      case $f in
        *postbuild*) insert_after "$ovmf_dsc" "[Defines]" "$f" ;;
        *) insert_after "$ovmf_dsc" "[Components.IA32]" "$f" ;;
      esac
    done
    insert_after "$ovmf_dsc" "[BuildOptions]" "$(fragment ovmf-buildoptions.dsc.fragment)"
    # Each after the anchor, so the last given comes first.
    for f in $fdf_fragments; do insert_after "$ovmf_fdf" "INF  UefiCpuPkg/CpuMpPei/CpuMpPei.inf" "$f"; done
    [[ -z $rules ]] || cat "$rules" >>"$ovmf_fdf"
    local t
    t=$(build_clock)
    set +e
    (
      kit_env "$firmware/ws" "$firmware/edk2:$firmware/pkgs"
      # The check after the build runs the project's s3wake.
      export PATH=$(dirname "$s3wake"):$PATH
      cd "$firmware/ws"
      build -p OvmfPkg/OvmfPkgIa32X64.dsc -a IA32 -a X64 -t "$toolchain" -b RELEASE -n "$(nproc)" \
        "${ovmf_flags[@]}" >"$firmware/$name.log" 2>&1
    )
    ovmf_status=$?
    set -e
    echo "$name $(build_seconds_since "$t")" >>"$firmware/out/times"
    fv=$firmware/ws/Build/Ovmf3264/RELEASE_$toolchain/FV
  }
  built() {  # NAME TOOLCHAIN: the build succeeded; its flash image kept as OVMF_CODE.NAME.fd
    ((ovmf_status == 0)) || die "the OVMF build '$1' failed (see $firmware/$1.log)"
    cp "$fv/OVMF_CODE.fd" "$firmware/out/OVMF_CODE.$1.fd"
  }
  # Where the module's PE32 data sits in a firmware (OVMF's PEI volume is
  # decompressed to RAM at its base, and s3wake reads each volume's address
  # off its images) and its ImageBase: "DATA_ADDRESS IMAGE_BASE".
  # A check that fails (the wrong-base fixture's) still says where it sits.
  landing() {  # FD
    local found
    found=$("$s3wake" --json check "$1" 2>/dev/null | jq -r 'select(.seat != null) |
      [.seat.data_address, ([.properties[].findings[] | select(has("image_base"))] | first | .image_base // empty)] |
      select(length == 2) | join(" ")' 2>/dev/null) || true
    [[ -n $found ]] || { echo "no module in the firmware" >&2; return 1; }
    echo "$found"
  }
  cpu_io_then_module="$(fragment ovmf-components.dsc.fragment) $(fragment ovmf-postbuild.dsc.fragment)"
  # The source INF with CLANGPDB: the firmware, in one pass.
  ovmf source CLANGPDB "$cpu_io_then_module" "$(fragment ovmf-peifv.fdf.fragment)"
  built source
  mv "$firmware/out/OVMF_CODE.source.fd" "$firmware/out/OVMF_CODE.fd"
  cp "$fv/OVMF_VARS.fd" "$firmware/out/OVMF_VARS.fd"
  cp "$firmware/ws/Build/Ovmf3264/RELEASE_CLANGPDB/IA32/S3WakeFilterPkg/wake_filter/S3WakeFilterPei/OUTPUT/S3WakeFilterPei.efi" \
     "$firmware/out/S3WakeFilterPei.efi"
  # The shipped image through the binary INF.
  ovmf binary CLANGPDB "$(fragment ovmf-components-binary.dsc.fragment) $(fragment ovmf-postbuild.dsc.fragment)" \
    "$(fragment ovmf-peifv-binary.fdf.fragment)" "$(fragment ovmf-rules-binary.fdf.fragment)"
  built binary
  # Another PEIM ahead of the module: it lands elsewhere, and is based there.
  ovmf moved CLANGPDB "$cpu_io_then_module $(fragment test-moved-components.dsc.fragment)" \
    "$(fragment ovmf-peifv.fdf.fragment) $(fragment test-moved-peifv.fdf.fragment)"
  built moved
  # The control: the same firmware without the module.
  ovmf without-module CLANGPDB "$(fragment ovmf-components.dsc.fragment)" "$firmware/peifv-without-module.fragment"
  built without-module
  ! landing "$firmware/out/OVMF_CODE.without-module.fd" >/dev/null 2>&1 ||
    die "the firmware built without the module has it all the same"
  # The wrong-base fixture: the module marked relocation-free, left at its
  # link base. The check after the build must fail the build.
  ovmf wrong-base CLANGPDB "$(fragment test-wrong-base-components.dsc.fragment) $(fragment ovmf-postbuild.dsc.fragment)" \
    "$(fragment ovmf-peifv.fdf.fragment)"
  ((ovmf_status != 0)) && grep -q 'Postbuild process is not success' "$firmware/wrong-base.log" ||
    die "the check after the build did not fail the build of the wrong-base fixture (see $firmware/wrong-base.log)"
  cp "$fv/OVMF_CODE.fd" "$firmware/out/OVMF_CODE.wrong-base.fd"
  # The source INF with GCC5: OVMF again, whole, with the other toolchain.
  ovmf gcc5 GCC5 "$cpu_io_then_module" "$(fragment ovmf-peifv.fdf.fragment)"
  built gcc5
  for route in source binary moved gcc5 wrong-base; do
    fd=$firmware/out/OVMF_CODE.$route.fd
    [[ $route == source ]] && fd=$firmware/out/OVMF_CODE.fd
    read -r data_address image_base < <(landing "$fd") || die "$fd: the module is not there"
    echo "$route $data_address $image_base" >>"$firmware/out/landings"
  done
  touch "$firmware/done"
  built_firmware=yes
fi
# "source 48.1 s, binary 10.1 s, ...": each firmware's build, in order.
firmware_times=$(awk '{ printf "%s%s %s s", (NR > 1 ? ", " : ""), $1, $2 }' "$firmware/out/times")
if [[ -n ${built_firmware:-} ]]; then
  times+=("firmware: $firmware_times")
else
  times+=("firmware: $firmware_times, cached")
fi

# ---- Results, in the build tree ------------------------------------------------
rm -rf "$out"
mkdir -p "$out/package"
cp "$module/out/"* "$out/package/"
# The kit's own words: its build of the package, as it ran (cached with it).
cp "$module/clangpdb.log" "$module/gcc5.log" "$out/package/"
cp "$firmware/out/"* "$out/"
# The kit's own words: each firmware's build, as it ran (the wrong-base
# fixture's ends in the failed check).
mkdir -p "$out/logs"
cp "$firmware/"*.log "$out/logs/"
address=$(awk '$1 == "source" { print $2 }' "$firmware/out/landings")
{
  echo "kit: edk2 $version (Debian source package), key $firmware_key"
  echo "toolchain: $(echo "$toolchain" | paste -sd';' | sed 's/;/; /g')"
  echo "inf: S3WakeFilterPkg/wake_filter/S3WakeFilterPei.inf (CLANGPDB, RELEASE)"
  echo "platform: OvmfPkg/OvmfPkgIa32X64.dsc ${ovmf_flags[*]}"
  echo "cpu-io: UefiCpuPkg/CpuIoPei/CpuIoPei.inf"
  echo "address: $address"
  echo "cache: $cache"
} >"$out/manifest"
echo "Times: $(IFS=';'; echo "${times[*]}" | sed 's/;/; /g')"
echo "The package's own build: $out/package (S3WakeFilterPei.efi, S3WakeFilterPei-gcc5.efi, S3WAKE_*.Fv)"
echo "Where the module's PE32 data sits and its ImageBase, in each firmware: $(awk '{ printf "%s%s %s (ImageBase %s)", (NR > 1 ? "; " : ""), $1, $2, $3 }' "$out/landings")"
echo "Firmware: $out/OVMF_CODE.fd"
