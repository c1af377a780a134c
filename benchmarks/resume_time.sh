#!/usr/bin/env bash
# Resume time with and without the module: the test guest's S3 cycles on the
# X64 OVMF image with the module and on the same image without it, one run
# each, and the median time per resume of each (from the guest's suspend
# line to its resume line, less the alarm delay; and from QEMU's wake to the
# guest running), then the ratio, with the module over without. TCG and a
# shared machine make single resumes noisy; nothing here is asserted.
#   benchmarks/resume_time.sh BUILD_DIR [CYCLES]   (after building os_boot,
#   firmware_os, firmware_os_control and os_guest in BUILD_DIR)
set -euo pipefail
build=$1 cycles=${2:-3}
tree=$build/tests/real_firmware

run() {  # run NAME OPTIONS...: prints "MEDIAN LOW HIGH WAKE_TO_RUNNING", each to the ms os_boot gives
  local name=$1 out figures=$build/resume-time/$1.json
  shift
  rm -f "$figures"
  if ! out=$("$tree/os_boot" --brief --cycles "$cycles" --vars /usr/share/OVMF/OVMF_VARS_4M.fd --kernel \
      "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --dir "$build/resume-time/$name" \
      --figures "$figures" "$@" 2>&1); then
    echo "resume_time.sh: the cycles $name failed:" >&2
    echo "$out" | tail -n 8 >&2
    exit 1
  fi
  local seconds
  for seconds in $(jq -r '.medians // empty | .resume, .lowest_resume, .highest_resume, .wake_to_running' "$figures"); do
    LC_ALL=C printf '%.3f\n' "$seconds"
  done
}

with=($(run with-module --firmware "$tree/OVMF_CODE_4M.s3wake.fd" --image "$build/S3WakeFilterPei.efi"))
without=($(run without-module --firmware "$tree/OVMF_CODE_4M.without-module.fd" --without-module))
((${#with[@]} == 4 && ${#without[@]} == 4)) || { echo "resume_time.sh: os_boot printed no medians" >&2; exit 1; }

printf 'Resume time, %d S3 cycles on each firmware: median per resume from the guest'"'"'s suspend line to\n' "$cycles"
printf 'its resume line, less the alarm (lowest to highest); and from QEMU'"'"'s wake to the guest running\n'
printf '  with the module     %s s (%s to %s)   wake to running %s s\n' "${with[@]}"
printf '  without the module  %s s (%s to %s)   wake to running %s s\n' "${without[@]}"
awk -v a="${with[0]}" -v b="${without[0]}" -v c="${with[3]}" -v d="${without[3]}" \
  'BEGIN { printf "  ratio, with the module over without: %.3f (wake to running: %.3f)\n", a / b, c / d }'
