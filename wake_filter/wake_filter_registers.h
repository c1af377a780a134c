// Ports, register indexes and values of the S3 wake filter, named as the
// chipset and the ACPI standard name them. Used by value only: a table here
// would land in a data section and be reached through an absolute address.
#ifndef WAKE_FILTER_WAKE_FILTER_REGISTERS_H_
#define WAKE_FILTER_WAKE_FILTER_REGISTERS_H_

#include "platform/pi_base.h"

// PM I/O register space: write the index, then read the byte at the data port.
constexpr UINT16 PMIO_INDEX_PORT = 0xCD6;
constexpr UINT16 PMIO_DATA_PORT = 0xCD7;

// PM I/O registers holding the ACPI block bases, each a little-endian word:
// bits 7:0 at the even index, bits 15:8 one above.
constexpr UINT8 PMIO_PM1_EVT_BLK_LO = 0x60;  // ACPI PM1a_EVT_BLK
constexpr UINT8 PMIO_PM1_EVT_BLK_HI = 0x61;
constexpr UINT8 PMIO_PM1_CNT_BLK_LO = 0x62;  // ACPI PM1a_CNT_BLK
constexpr UINT8 PMIO_PM1_CNT_BLK_HI = 0x63;
constexpr UINT8 PMIO_GPE0_BLK_LO = 0x68;     // ACPI GPE0_BLK
constexpr UINT8 PMIO_GPE0_BLK_HI = 0x69;
// 0x64..0x67, between them, hold other blocks and are never read: they are
// the only indexes in 0x60..0x69 with bit 2 set.
constexpr UINT8 PMIO_OTHER_BLOCKS_BIT = 1u << 2;
static_assert(((PMIO_PM1_EVT_BLK_LO | PMIO_PM1_EVT_BLK_HI | PMIO_PM1_CNT_BLK_LO |
                PMIO_PM1_CNT_BLK_HI | PMIO_GPE0_BLK_LO | PMIO_GPE0_BLK_HI) &
               PMIO_OTHER_BLOCKS_BIT) == 0,
              "no base register has bit 2 set");

// PM1 event block: PM1_STS at +0. Status bits clear when written 1.
constexpr UINT8 PM1_STS_OFFSET = 0;
constexpr UINT16 PM1_STS_PWRBTN_STS = 1u << 8;
constexpr UINT16 PM1_STS_WAK_STS = 1u << 15;
constexpr UINT16 PM1_STS_CLEAR_WAKE = PM1_STS_WAK_STS | PM1_STS_PWRBTN_STS;
static_assert(PM1_STS_CLEAR_WAKE == 0x8100, "WAK_STS and PWRBTN_STS");

// PM1 control block: PM1_CNT at +0; bits 15:8 read as one byte at +1.
constexpr UINT8 PM1_CNT_OFFSET = 0;
constexpr UINT8 PM1_CNT_HIGH_BYTE_OFFSET = 1;
constexpr UINT16 PM1_CNT_SLP_EN = 1u << 13;
constexpr UINT16 PM1_CNT_SLP_TYP_S3 = 3u << 10;
// A plain 16-bit write of sleep type S3 with SLP_EN starts the entry into S3;
// SCI_EN and every other bit are written 0.
constexpr UINT16 PM1_CNT_ENTER_S3 = PM1_CNT_SLP_EN | PM1_CNT_SLP_TYP_S3;
static_assert(PM1_CNT_ENTER_S3 == 0x2C00, "SLP_EN with SLP_TYP 3");
// What the hardware leaves in bits 15:8 on a wake from S3: SLP_TYP 3,
// SLP_EN already back to 0, nothing else set.
constexpr UINT8 PM1_CNT_HIGH_S3_RESUME = static_cast<UINT8>(PM1_CNT_SLP_TYP_S3 >> 8);
static_assert(PM1_CNT_HIGH_S3_RESUME == 0x0C, "SLP_TYP 3 in the high byte");

// GPE0 block: GPE0_STS at +0 and GPE0_EN at +4, 32 bits each.
constexpr UINT8 GPE0_STS_OFFSET = 0;
constexpr UINT8 GPE0_EN_OFFSET = 4;
constexpr UINT32 GPE0_STS_CLEAR_ALL = 0xFFFFFFFFu;
constexpr UINT32 GPE0_EN_GPE6 = 1u << 6;  // the only wake event left enabled
static_assert(GPE0_EN_GPE6 == 0x40, "GPE 6");

// Board device that decides whether a re-suspend is allowed.
constexpr UINT16 BOARD_PROBE_BASE = 0x1200;
constexpr UINT8 BOARD_PROBE_SELECT_1 = 0xFF;   // written to base + 1
constexpr UINT8 BOARD_PROBE_SELECT_2 = 0x13;   // written to base + 2
constexpr UINT8 BOARD_STATUS_NO_DEVICE = 0xFF; // an undecoded port reads all ones
constexpr UINT8 BOARD_STATUS_HOLD_AWAKE = 1u << 4;  // set: do not re-suspend

#endif  // WAKE_FILTER_WAKE_FILTER_REGISTERS_H_
