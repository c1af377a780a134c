#!/usr/bin/env bash
# Draws docs/waveform.png: the waveform (--vcd) of a scenario of two wakes,
# the first sent back to S3 and the second let go on, as GTKWave shows it.
# GTKWave runs on a virtual X display (Xvfb); the picture is the display's
# window, cropped. -DNAME=VALUE goes to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/waveform_picture.sh [-DNAME=VALUE ...]
Draws docs/waveform.png: the waveform (--vcd) of a scenario of two wakes, the
first sent back to S3 and the second let go on, as GTKWave shows it on a
virtual X display. Builds s3wake in build/release.

Options:
  -DNAME=VALUE   a CMake definition for the build
  -h, --help     this help
USAGE
}
fail_usage() {
  echo "waveform_picture.sh: error: $*" >&2
  exit 2
}

cmake_args=()
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -D?*) cmake_args+=("$1") ;;
    -*) fail_usage "unknown option $1 (bash scripts/waveform_picture.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$1' (bash scripts/waveform_picture.sh --help lists the options)" ;;
  esac
  shift
done
bash scripts/install-deps.sh xvfb x11-apps imagemagick  # GTKWave on a virtual display, its picture

build=build/release
cmake --preset release "${cmake_args[@]}" >/dev/null
cmake --build "$build" --target s3wake

work=$(mktemp -d)
cleanup() {
  [[ -n ${gtkwave_pid:-} ]] && kill "$gtkwave_pid" 2>/dev/null || true
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/s3wake" scenario --wake gpe6:00 --wake gpe6:10 --vcd "$work/scenario.vcd" >/dev/null
signals=(read write dispatch width pm_io_index pm_io_data pm1_cnt_15_8 board_select_1 board_select_2
  board_status gpe0_sts gpe0_en pm1_sts pm1_cnt)
{
  echo "[dumpfile] \"scenario.vcd\""
  echo "[size] 1600 900"
  echo "[pos] 0 0"
  echo "[sst_width] 1"
  echo "[signals_width] 200"
  for s in "${signals[@]}"; do
    width=$(awk -v n="$s" '$1 == "$var" && $5 == n { print $3 }' "$work/scenario.vcd")
    if [[ $width == 1 ]]; then
      echo "@28"
      echo "s3wake.$s"
    else
      echo "@22"
      echo "s3wake.$s[$((width - 1)):0]"
    fi
  done
} >"$work/scenario.gtkw"
echo 'gtkwave::/Time/Zoom/Zoom_Full' >"$work/zoom.tcl"

Xvfb :97 -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
# From inside the work folder, by relative names: GTKWave shows the file's
# path, and a temporary one would make each picture differ.
(cd "$work" && DISPLAY=:97 exec gtkwave -S zoom.tcl scenario.vcd scenario.gtkw >/dev/null 2>&1) &
gtkwave_pid=$!
sleep 5
# No time stamps in the file: the same waveform gives the same bytes.
DISPLAY=:97 xwd -root -silent | /usr/bin/convert xwd:- -trim +repage -strip docs/waveform.png
echo "Wrote docs/waveform.png"
