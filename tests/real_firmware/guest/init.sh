#!/bin/sh
# /init of the S3 test guest (busybox sh as PID 1). It suspends to RAM and
# lets the RTC wake it, s3guest.cycles times (kernel command line, default 3),
# each alarm s3guest.alarm seconds (default 2) after the "suspend" line, then
# powers the VM off. Each event is one line on the console:
#   s3guest: up cycles=N alarm=S mem_sleep=MODE
#   s3guest: suspend K
#   s3guest: resumed K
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
for word in $(cat /proc/cmdline); do
  case $word in
    s3guest.cycles=*) cycles=${word#*=} ;;
    s3guest.alarm=*) alarm=${word#*=} ;;
  esac
done

# "deep" is S3; s2idle never leaves the kernel and would not pass through
# the firmware.
echo deep >/sys/power/mem_sleep 2>/dev/null
read -r modes </sys/power/mem_sleep
mode=${modes#*[}
mode=${mode%%]*}
say "up cycles=$cycles alarm=$alarm mem_sleep=$mode"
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
say "done $cycles"
finish
