#!/usr/bin/env bash
# Boots the module under QEMU and shows, from QEMU's own trace of the bus,
# what it did. One of three runs (bash scripts/boot.sh --help says more):
#
# The default builds IA-32 OVMF with S3WakeFilterPei (and the test CPU I/O
# provider, which OVMF lacks) in its PEI volume, boots it under QEMU to the
# UEFI shell, and shows the module's accesses as QEMU's bus saw them, then
# the shell prompt line. QEMU's trace is read as it is written, through a
# FIFO, and not kept.
#
# --os [--cycles N] instead puts the module into X64 OVMF (an IA-32 PEI, then
# X64 DXE), boots the test guest (Debian's kernel and busybox) and lets it
# suspend to RAM and be woken by its RTC alarm N times (3 by default). Each
# cycle shows the module's dispatch in the resume, the guest's suspend and
# resume lines, and the time from the alarm to the guest running again.
#
# --test-bed [--board-answers 00,00,10] boots the same guest and firmware on
# the QEMU test bed (qemu_test_bed/, built once by scripts/build-test-bed.sh),
# whose chipset and board answer the module as its own do. The board gives
# one answer per wake (hex bytes or 'none'; the last repeats; 00,10 by
# default); the guest sleeps once for each answer that holds the machine
# awake. Each wake shows the module's dispatch, and whether the VM went back
# to S3 or the OS came back.
#
# -DNAME=VALUE goes to CMake, e.g. -DS3WAKE_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/boot.sh [RUN] [-DNAME=VALUE ...]
Boots the module under QEMU and shows its dispatches as QEMU's bus saw them.

Runs (one at most):
  (none)                 IA-32 OVMF with the module, booted to the UEFI shell
  --os [--cycles N]      X64 OVMF and the test guest, suspended to RAM and
                         woken by its RTC alarm N times (1 to 99, 3 by default)
  --test-bed [--board-answers LIST]
                         the same on the QEMU test bed, whose board answers
                         the module: one answer per wake, hex bytes or
                         'none', the last repeating (00,10 by default)
  --platform-build       the firmware the PI reference kit builds from source
                         with the module in its DSC and FDF
                         (scripts/platform-build.sh), on the test bed: what was
                         built, where the module landed, then each wake

Options:
  -DNAME=VALUE           a CMake definition for the build, e.g.
                         -DS3WAKE_SANITIZE=ON
  -h, --help             this help

Builds in build/release (S3WAKE_BUILD_DIR overrides); logs in its boot*/ folders.
Exit status: 0 when the run shows what it should, 1 when it does not, 2 for a bad option.
USAGE
}
fail_usage() {
  echo "boot.sh: error: $*" >&2
  exit 2
}

run= cycles= answers=
cmake_args=()
# One run at most: each run's option sets it, once.
set_run() {
  [[ -z $run || $run == "$1" ]] || fail_usage "--$run and --$1 are two different runs; give one"
  run=$1
}
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --os) set_run os ;;
    --test-bed) set_run test-bed ;;
    --cycles) (($# >= 2)) || fail_usage "--cycles needs a number"; cycles=$2; shift ;;
    --cycles=*) cycles=${1#--cycles=} ;;
    --platform-build) set_run platform-build ;;
    --board-answers) (($# >= 2)) || fail_usage "--board-answers needs a list"; answers=$2; shift ;;
    --board-answers=*) answers=${1#--board-answers=} ;;
    -D?*) cmake_args+=("$1") ;;
    -D) (($# >= 2)) || fail_usage "-D needs NAME=VALUE"; cmake_args+=("-D$2"); shift ;;
    -*) fail_usage "unknown option $1 (bash scripts/boot.sh --help lists them)" ;;
    *) fail_usage "unexpected argument '$1' (bash scripts/boot.sh --help lists the options)" ;;
  esac
  shift
done
if [[ -n $cycles && $run != os ]]; then
  fail_usage "--cycles goes with --os"
fi
if [[ -n $answers && $run != test-bed ]]; then
  fail_usage "--board-answers goes with --test-bed"
fi
cycles=${cycles:-3}
if ! [[ $cycles =~ ^[1-9][0-9]?$ ]]; then
  fail_usage "--cycles: '$cycles' is not a whole number from 1 to 99"
fi

bash scripts/install-deps.sh
build=${S3WAKE_BUILD_DIR:-build/release}
cmake --preset release -B "$build" "${cmake_args[@]}" >/dev/null

# --platform-build: the firmware the PI reference kit built from source with
# the module in its DSC and FDF (scripts/platform-build.sh), on the test bed:
# what was built and from what, where the module landed, then each wake.
if [[ $run == platform-build ]]; then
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
  # The PEI volume, then the CPU I/O service and the module, each with its
  # PE32: fv's own lines, picked by the GUIDs its JSON gives the volume that
  # holds the module and those two files in it.
  picked=$("$build/s3wake" --json fv "$platform/OVMF_CODE.fd" | jq -r '
    [.. | objects | select(has("files")) | select(any(.files[]; .ui_name == "S3WakeFilterPei"))] | first // empty |
    .guid, (.files[] | select(.type == "PEIM" and (.ui_name == "CpuIoPei" or .ui_name == "S3WakeFilterPei")) | .guid)')
  [[ -n $picked ]] || { echo "boot.sh: error: s3wake fv finds no volume holding the module in $platform/OVMF_CODE.fd" >&2; exit 1; }
  "$build/s3wake" fv "$platform/OVMF_CODE.fd" | awk -v picked="$picked" '
    BEGIN { n = split(picked, guid, "\n"); volume = guid[1]; for (i = 2; i <= n; i++) file[guid[i]] = 1 }
    $1 == "Volume" && $2 == volume { print }
    $3 == "PEIM" { want = $4 in file; if (want) print; next }
    want && $3 == "PE32" { print; want = 0 }'
  echo
  tree="$build/tests/real_firmware"
  exec "$build/tests/test_bed/test_bed_boot" --qemu build/test-bed/qemu-system-x86_64 \
    --firmware "$platform/OVMF_CODE.fd" --vars "$platform/OVMF_VARS.fd" \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$platform/S3WakeFilterPei.efi" \
    --board-answers 00,10 --dir "$build/boot-platform-build"
fi

if [[ $run == os ]]; then
  cmake --build "$build" --target s3wake os_boot firmware_os os_guest
  tree="$build/tests/real_firmware"
  echo
  exec "$tree/os_boot" --firmware "$tree/OVMF_CODE_4M.s3wake.fd" --vars /usr/share/OVMF/OVMF_VARS_4M.fd \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$build/S3WakeFilterPei.efi" \
    --cycles "$cycles" --dir "$build/boot-os"
fi

if [[ $run == test-bed ]]; then
  bash scripts/build-test-bed.sh
  cmake --build "$build" --target s3wake test_bed_boot firmware_os os_guest
  tree="$build/tests/real_firmware"
  echo
  exec "$build/tests/test_bed/test_bed_boot" --qemu build/test-bed/qemu-system-x86_64 \
    --firmware "$tree/OVMF_CODE_4M.s3wake.fd" --vars /usr/share/OVMF/OVMF_VARS_4M.fd \
    --kernel "$tree/guest/vmlinuz" --initrd "$tree/guest/initrd.img" --image "$build/S3WakeFilterPei.efi" \
    --board-answers "${answers:-00,10}" --dir "$build/boot-test-bed"
fi

# ---- The default run: IA-32 OVMF to the UEFI shell ---------------------------
cmake --build "$build" --target s3wake firmware_placed

firmware="$build/tests/real_firmware/OVMF32_CODE_4M.s3wake.fd"
run_dir="$build/boot"
mkdir -p "$run_dir"
# trace.log: what an earlier boot.sh kept, a whole trace.
rm -f "$run_dir/serial.log" "$run_dir/trace.log" "$run_dir/trace.fifo" "$run_dir/qemu-trace.out" \
  "$run_dir/qemu-trace.err"
cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$run_dir/vars.fd"

# QEMU writes its trace into a FIFO that `s3wake qemu-trace` reads as it
# comes, keeping only the module's dispatches: the trace of a boot to the
# shell is over a hundred megabytes, and none of it is kept.
mkfifo "$run_dir/trace.fifo"
qemu_pid= trace_pid=
stop_qemu() {
  if [[ -n $qemu_pid ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -TERM "$qemu_pid" 2>/dev/null || true  # QEMU flushes its trace log on SIGTERM
    for _ in $(seq 50); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=
}
cleanup() {
  stop_qemu
  # Interrupted before the report: the reader goes too.
  if [[ -n $trace_pid ]] && kill -0 "$trace_pid" 2>/dev/null; then kill -TERM "$trace_pid" 2>/dev/null || true; fi
  rm -f "$run_dir/trace.fifo"
}
trap cleanup EXIT INT TERM

# The script holds the FIFO open for writing (fd 3) until QEMU is gone, and
# opens its read end for qemu-trace before either starts: no open waits for
# the other side, and qemu-trace sees the end of the log once QEMU and the
# script have both closed it, whenever QEMU stops.
exec 3<>"$run_dir/trace.fifo" 4<"$run_dir/trace.fifo"
"$build/s3wake" qemu-trace - <&4 3>&- 4<&- >"$run_dir/qemu-trace.out" 2>"$run_dir/qemu-trace.err" &
trace_pid=$!
exec 4<&-

echo
echo "Booting $firmware under QEMU (q35, SMM, TCG); logs in $run_dir"
start=$(date +%s.%N)
qemu-system-i386 \
  -machine q35,smm=on,accel=tcg \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$firmware" \
  -drive if=pflash,format=raw,unit=1,file="$run_dir/vars.fd" \
  -display none -serial file:"$run_dir/serial.log" -nic none -no-reboot \
  -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off \
  -trace memory_region_ops_read -trace memory_region_ops_write -D "$run_dir/trace.fifo" \
  2>"$run_dir/qemu.stderr" 3>&- &
qemu_pid=$!

prompt=
for _ in $(seq 600); do  # a minute at most
  if grep -q 'Shell>' "$run_dir/serial.log" 2>/dev/null; then prompt=yes; break; fi
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.1
done
seconds=$(echo "$(date +%s.%N) - $start" | bc)
stop_qemu
# QEMU gone: the log ends, and the report follows.
exec 3>&-
trace_status=0
wait "$trace_pid" || trace_status=$?
trace_pid=
if [[ -z $prompt ]]; then
  echo "boot.sh: error: no UEFI shell prompt on serial within a minute; see $run_dir/serial.log" >&2
  exit 1
fi

echo
cat "$run_dir/qemu-trace.out"
cat "$run_dir/qemu-trace.err" >&2
# The prompt line, without the terminal's escape sequences.
printf 'Serial, after %.1f s: ' "$seconds"
sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r/\n/g' "$run_dir/serial.log" | grep -m1 'Shell>'
exit "$trace_status"
