# The test bed's devices, for QEMU configured --without-default-devices:
# the q35 machine and what OVMF and the guest use, nothing else.
# q35 brings ICH9 (LPC, SMBus, AHCI), pflash, fw_cfg, the ISA serial port,
# the RTC, the APIC and I/O APIC, the i8254 and i8259.
CONFIG_Q35=y
# As on a stock q35 machine, so that OVMF and the guest time the same way.
CONFIG_HPET=y
# The board device at 0x1200 (patch board-status-device).
CONFIG_BOARD_STATUS=y
