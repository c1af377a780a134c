#!/bin/sh
# The PI reference kit's POSTBUILD step for a platform with S3WakeFilterPei:
# fails the platform's build unless the module in the flash image it built
# keeps its contract where it sits, based at its PE32 data's address
# (`s3wake check FLASH_IMAGE`; s3wake on the PATH). In the DSC's [Defines]:
#
#   POSTBUILD = S3WakeFilterPkg/packaging/check-flash-image.sh OUTPUT_DIRECTORY FD_FILE
#
# e.g. Build/Ovmf3264 OVMF_CODE.fd. The kit runs it in the workspace and
# appends its own options: -b and -t name the folder the flash image is in
# (OUTPUT_DIRECTORY/TARGET_TOOLCHAIN/FV/).
set -eu
if [ $# -lt 2 ]; then
  echo "check-flash-image.sh: error: give OUTPUT_DIRECTORY and FD_FILE, e.g. Build/Ovmf3264 OVMF_CODE.fd" >&2
  exit 2
fi
dir=$1 fd=$2
shift 2
target= toolchain= prev=
for option; do
  case $prev in
    -b) target=$option ;;
    -t) toolchain=$option ;;
  esac
  prev=$option
done
if [ -z "$target" ] || [ -z "$toolchain" ]; then
  echo "check-flash-image.sh: error: the kit gave no -b TARGET and -t TOOLCHAIN after the arguments" >&2
  exit 2
fi
exec s3wake check "$dir/${target}_${toolchain}/FV/$fd"
