#!/usr/bin/env bash
# Builds IA-32 OVMF with S3WakeFilterPei (and the test CPU I/O provider,
# which OVMF lacks) in its PEI volume, boots it under QEMU to the UEFI
# shell, and shows the module's accesses as QEMU's bus saw them, then the
# shell prompt line.
#
#   bash scripts/boot.sh --os [--cycles N]
# instead puts the module into X64 OVMF (an IA-32 PEI, then X64 DXE), boots
# the test guest (Debian's kernel and busybox) and lets it suspend to RAM and
# be woken by its RTC alarm N times (3 by default). Each cycle shows the
# module's dispatch in the resume, the guest's suspend and resume lines, and
# the time from the alarm to the guest running again.
#
#   bash scripts/boot.sh --test-bed [--board-answers 00,00,10]
# boots the same guest and firmware on the QEMU test bed (qemu_test_bed/,
# built once by scripts/build-test-bed.sh), whose chipset and board answer
# the module as its own do. The board gives one answer per wake (hex bytes
# or 'absent'; the last repeats; 00,10 by default); the guest sleeps once
# for each answer that holds the machine awake. Each wake shows the module's
# dispatch, and whether the VM went back to S3 or the OS came back.
#
# Other arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

os= cycles= test_bed= answers= platform_build=
cmake_args=()
while (($#)); do
  case $1 in
    --os) os=yes ;;
    --cycles) (($# >= 2)) || { echo "boot.sh: error: --cycles needs a number" >&2; exit 2; }; cycles=$2; shift ;;
    --cycles=*) cycles=${1#--cycles=} ;;
    --test-bed) test_bed=yes ;;
    --platform-build) platform_build=yes ;;
    --board-answers) (($# >= 2)) || { echo "boot.sh: error: --board-answers needs a list" >&2; exit 2; }; answers=$2; shift ;;
    --board-answers=*) answers=${1#--board-answers=} ;;
    *) cmake_args+=("$1") ;;
  esac
  shift
done
if [[ -n $cycles && -z $os ]]; then
  echo "boot.sh: error: --cycles goes with --os" >&2
  exit 2
fi
if [[ -n $answers && -z $test_bed ]]; then
  echo "boot.sh: error: --board-answers goes with --test-bed" >&2
  exit 2
fi
if [[ -n $os && -n $test_bed ]]; then
  echo "boot.sh: error: --os and --test-bed are two different runs; give one" >&2
  exit 2
fi
cycles=${cycles:-3}
if ! [[ $cycles =~ ^[1-9][0-9]?$ ]]; then
  echo "boot.sh: error: --cycles: '$cycles' is not a whole number from 1 to 99" >&2
  exit 2
fi

bash scripts/install-deps.sh
build=${S3WAKE_BUILD_DIR:-build/release}
# -U first: a base given once (-DS3WAKE_IMAGE_BASE) does not stick to later builds.
cmake --preset release -B "$build" -U S3WAKE_IMAGE_BASE "${cmake_args[@]}" >/dev/null

# --platform-build: the firmware the PI reference kit built from source with
# the module in its DSC and FDF (scripts/platform-build.sh), on the test bed:
# what was built and from what, where the module landed, then each wake.
if [[ -n $platform_build ]]; then
  bash scripts/platform-build.sh >&2
  bash scripts/build-test-bed.sh >&2
  cmake --build "$build" --target s3wake test_bed_boot os_guest >&2
  platform=build/platform
  manifest() { sed -n "s/^$1: //p" "$platform/manifest"; }
  echo
  echo "Built by the PI reference kit's tools from $(manifest kit | sed 's/, key.*//')"
  echo "  toolchain: $(manifest toolchain)"
  echo "  the module: $(manifest inf)"
  echo "  the firmware: $(manifest platform)"
  echo "  PEI CPU I/O service: $(manifest cpu-io)"
  echo "Where the module landed: its PE32 data at $(manifest address) in the PEI volume, as s3wake fv reads" \
       "$platform/OVMF_CODE.fd:"
  # The PEI volume, then the CPU I/O service and the module, each with its PE32.
  "$build/s3wake" fv "$platform/OVMF_CODE.fd" | awk '
    /Volume 6938079B/ { print }
    /  PEIM  / { want = / (CpuIoPei|S3WakeFilterPei)$/; if (want) print; next }
    want && / PE32 / { print; want = 0 }'
  echo
  tree="$build/tests/real_firmware"
  exec "$build/tests/test_bed/test_bed_boot" --qemu build/test-bed/qemu-system-x86_64 \
    --firmware "$platform/OVMF_CODE.fd" --vars "$platform/OVMF_VARS.fd" \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$platform/S3WakeFilterPei.efi" \
    --board-answers 00,10 --dir "$build/boot-platform-build"
fi

if [[ -n $os ]]; then
  cmake --build "$build" --target s3wake os_boot firmware_os os_guest
  tree="$build/tests/real_firmware"
  echo
  exec "$tree/os_boot" --firmware "$tree/OVMF_CODE_4M.s3wake.fd" --vars /usr/share/OVMF/OVMF_VARS_4M.fd \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$build/S3WakeFilterPei.efi" \
    --cycles "$cycles" --dir "$build/boot-os"
fi

if [[ -n $test_bed ]]; then
  bash scripts/build-test-bed.sh
  cmake --build "$build" --target s3wake test_bed_boot firmware_os os_guest
  tree="$build/tests/real_firmware"
  echo
  exec "$build/tests/test_bed/test_bed_boot" --qemu build/test-bed/qemu-system-x86_64 \
    --firmware "$tree/OVMF_CODE_4M.s3wake.fd" --vars /usr/share/OVMF/OVMF_VARS_4M.fd \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$build/S3WakeFilterPei.efi" \
    --board-answers "${answers:-00,10}" --dir "$build/boot-test-bed"
fi

cmake --build "$build" --target s3wake firmware_placed

firmware="$build/tests/real_firmware/OVMF32_CODE_4M.s3wake.fd"
run="$build/boot"
mkdir -p "$run"
rm -f "$run/serial.log" "$run/trace.log"
cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$run/vars.fd"

qemu_pid=
stop_qemu() {
  if [[ -n $qemu_pid ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -TERM "$qemu_pid" 2>/dev/null || true  # QEMU flushes its trace log on SIGTERM
    for _ in $(seq 50); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=
}
trap stop_qemu EXIT INT TERM

echo
echo "Booting $firmware under QEMU (q35, SMM, TCG); logs in $run"
start=$(date +%s.%N)
qemu-system-i386 \
  -machine q35,smm=on,accel=tcg \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$firmware" \
  -drive if=pflash,format=raw,unit=1,file="$run/vars.fd" \
  -display none -serial file:"$run/serial.log" -nic none -no-reboot \
  -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off \
  -trace memory_region_ops_read -trace memory_region_ops_write -D "$run/trace.log" \
  2>"$run/qemu.stderr" &
qemu_pid=$!

prompt=
for _ in $(seq 600); do  # a minute at most
  if grep -q 'Shell>' "$run/serial.log" 2>/dev/null; then prompt=yes; break; fi
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.1
done
seconds=$(echo "$(date +%s.%N) - $start" | bc)
stop_qemu
if [[ -z $prompt ]]; then
  echo "boot.sh: error: no UEFI shell prompt on serial within a minute; see $run/serial.log" >&2
  exit 1
fi

echo
"$build/s3wake" qemu-trace "$run/trace.log"
# The prompt line, without the terminal's escape sequences.
printf 'Serial, after %.1f s: ' "$seconds"
sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r/\n/g' "$run/serial.log" | grep -m1 'Shell>'
