#!/bin/sh
# /init of the S3 test guest (busybox sh as PID 1). It suspends to RAM and
# lets the RTC wake it, s3guest.cycles times (kernel command line, default 3),
# each alarm s3guest.alarm seconds (default 2) after the "suspend" line, then
# powers the VM off. With s3guest.reboot=1 it reboots after its last resume
# instead, and the boot after that reboot powers the VM off at once. Before
# that reboot it puts S3's sleep type back into PM1_CNT, as an OS that never
# writes S0's type back leaves it, so that only the reset can clear it for
# the boot after. Each event is one line on the console:
#   s3guest: up cycles=N alarm=S mem_sleep=MODE [reboot=1] [after-reboot]
#   s3guest: suspend K
#   s3guest: resumed K
#   s3guest: reboot N sleep-type-byte XX  (with s3guest.reboot=1, after the
#                                          last resume: PM1_CNT[15:8] read back)
#   s3guest: failed K WHAT      (then it powers off)
#   s3guest: done N
mount -t devtmpfs devtmpfs /dev
# The archive has no /dev/console, so the kernel could not give init one.
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys

say() { echo "s3guest: $*"; }
finish() {
  poweroff -f
  sleep 10  # PID 1 must not exit: the kernel would panic
}

cycles=3
alarm=2
reboot=
for word in $(cat /proc/cmdline); do
  case $word in
    s3guest.cycles=*) cycles=${word#*=} ;;
    s3guest.alarm=*) alarm=${word#*=} ;;
    s3guest.reboot=1) reboot=" reboot=1" ;;
  esac
done

# The boot after the guest's own reboot has the same command line; a byte of
# the RTC's CMOS RAM, which a reset keeps, tells it apart: 'R' in CMOS
# register 0x6E, a byte neither QEMU nor the firmware uses (offset 0x60 of
# the kernel's view of it, which starts at register 0x0E).
cmos=/sys/bus/nvmem/devices/cmos_nvram0/nvmem
cmos_mark() { printf "$1" | dd of=$cmos bs=1 seek=96 count=1 conv=notrunc 2>/dev/null; }
if [ -n "$reboot" ]; then
  if [ ! -e $cmos ]; then
    say "failed 0 no $cmos for the reboot's mark"
    finish
  fi
  set -- $(od -An -tx1 -j 96 -N 1 $cmos)
  if [ "$1" = 52 ]; then
    cmos_mark '\000'
    say "up cycles=$cycles alarm=$alarm$reboot after-reboot"
    say "done $cycles"
    finish
  fi
fi

# "deep" is S3; s2idle never leaves the kernel and would not pass through
# the firmware.
echo deep >/sys/power/mem_sleep 2>/dev/null
read -r modes </sys/power/mem_sleep
mode=${modes#*[}
mode=${mode%%]*}
say "up cycles=$cycles alarm=$alarm mem_sleep=$mode$reboot"
if [ "$mode" != deep ]; then
  say "failed 0 no S3: /sys/power/mem_sleep is '$modes'"
  finish
fi

rtc=/sys/class/rtc/rtc0
k=1
while [ "$k" -le "$cycles" ]; do
  # The RTC counts whole seconds: start just after one ticks, so that the
  # alarm comes `alarm` seconds after the suspend line, not up to one less.
  read -r then <$rtc/since_epoch
  while read -r now <$rtc/since_epoch && [ "$now" = "$then" ]; do :; done
  if ! error=$({ echo 0 >$rtc/wakealarm && echo "+$alarm" >$rtc/wakealarm; } 2>&1); then
    say "failed $k cannot set the RTC alarm: $error"
    finish
  fi
  say "suspend $k"
  if ! error=$({ echo mem >/sys/power/state; } 2>&1); then
    say "failed $k write of mem to /sys/power/state: $error"
    finish
  fi
  say "resumed $k"
  k=$((k + 1))
done
if [ -n "$reboot" ]; then
  if ! error=$(cmos_mark R 2>&1); then
    say "failed $cycles cannot mark the reboot in CMOS: $error"
    finish
  fi
  # PM1_CNT's high byte, PM1a_CNT_BLK (the FADT's dword at offset 64) + 1,
  # gets SLP_TYP 3, the chipset's S3 (the DSDT's _S3), without SLP_EN: the
  # byte 0x0C, which firmware reads as a resume from S3 unless the reset
  # clears it. Written and read back through /dev/port.
  set -- $(od -An -tu4 -j64 -N4 /sys/firmware/acpi/tables/FACP 2>/dev/null)
  if [ -z "$1" ] || [ "$1" = 0 ]; then
    say "failed $cycles no PM1a_CNT_BLK in /sys/firmware/acpi/tables/FACP"
    finish
  fi
  port=$(($1 + 1))
  if ! error=$(printf '\014' | dd of=/dev/port bs=1 seek=$port count=1 conv=notrunc 2>&1); then
    say "failed $cycles cannot write S3's sleep type to port $port: $error"
    finish
  fi
  set -- $(dd if=/dev/port bs=1 skip=$port count=1 2>/dev/null | od -An -tx1)
  say "reboot $cycles sleep-type-byte ${1:-unread}"
  reboot -f
  sleep 10
fi
say "done $cycles"
finish
