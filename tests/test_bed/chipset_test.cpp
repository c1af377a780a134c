// The test bed's chipset, register by register, with no firmware: the CPU
// only halts, and the test makes the port accesses itself. Every case
// runs twice, on the patched QEMU and on Debian's own qemu-system-x86_64 of
// the same version, and states what each must show: the patched one what
// the module's chipset does, the stock one the QEMU 7.2 behaviour that each
// patch changes. A case whose two columns agreed would prove nothing about
// the patch set, so none does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_bed/halted_machine.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

struct Build {
  const char *Name;
  const char *Qemu;
  bool TestBed;
};

void PrintTo(const Build &b, std::ostream *os) { *os << b.Name; }

// What a QMP command came to: "" when it worked, else its error.
std::string Failure(llvm::Expected<nlohmann::json> reply) {
  return reply ? std::string() : llvm::toString(reply.takeError());
}

// ICH9's PMBASE as OVMF programs it, and a second place to move it to.
constexpr std::uint16_t kPmBase = 0x0600;
constexpr std::uint16_t kMovedPmBase = 0xB000;
// ICH9's ACPI blocks at PMBASE: PM1 event +0, PM1 control +4, PM timer +8,
// GPE0 +0x20.
constexpr std::uint16_t kPm1Sts = kPmBase + 0x00, kPm1En = kPmBase + 0x02, kPm1Cnt = kPmBase + 0x04,
                        kPmTmr = kPmBase + 0x08, kGpe0 = kPmBase + 0x20;
constexpr std::uint16_t kPmIoIndex = 0xCD6, kPmIoData = 0xCD7;
constexpr std::uint16_t kBoardSelect1 = 0x1201, kBoardSelect2 = 0x1202, kBoardStatus = 0x1203;
constexpr std::uint16_t kResetControl = 0xCF9;  // ICH9's RST_CNT

class ChipsetTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!fs::exists(GetParam().Qemu)) {
      GTEST_SKIP() << GetParam().Qemu << " is not built"
                   << (GetParam().TestBed ? " (bash scripts/build-test-bed.sh)" : " (Debian: qemu-system-x86)");
    }
    std::vector<std::string> extra = {
        "-vga", "none", "-parallel", "none",  // the test bed has neither
        "-m", "128M,slots=2,maxmem=1G",       // room for memory hot-plug, QEMU's source of GPE 3
    };
    if (GetParam().TestBed) {
      extra.insert(extra.end(), {"-device", "board-status,id=board,answers=10,,00,,none,,EF"});
    }
    session_ = std::make_unique<HaltedMachine>(GetParam().Qemu, extra);
    ASSERT_TRUE(session_->Start());
  }

  // What this build must show: the test bed's value or stock QEMU's.
  template <typename T>
  T Want(T test_bed, T stock) const { return GetParam().TestBed ? test_bed : stock; }

  std::uint8_t PmIoRegister(std::uint8_t index) {
    session_->Out(1, kPmIoIndex, index);
    return static_cast<std::uint8_t>(session_->In(1, kPmIoData));
  }

  // A DIMM plugged in through QMP: QEMU's memory hot-plug raises GPE 3.
  void HotPlugMemory(const std::string &id) {
    ASSERT_EQ(Failure(session_->Qmp("object-add", {{"qom-type", "memory-backend-ram"}, {"id", "ram-" + id},
                                                    {"size", 128u << 20}})), "");
    ASSERT_EQ(Failure(session_->Qmp("device_add", {{"driver", "pc-dimm"}, {"id", id}, {"memdev", "ram-" + id}})), "");
  }

  // Puts the VM to sleep with a PM1_CNT write and wakes it, as QEMU does: a
  // reset. False if the write did not suspend it.
  bool SleepAndWake(std::uint16_t pm1_cnt) {
    session_->Out(2, kPm1Cnt, pm1_cnt);
    if (session_->Status() != "suspended") return false;
    EXPECT_EQ(Failure(session_->Qmp("system_wakeup")), "");
    EXPECT_TRUE(session_->WaitForEvent("WAKEUP"));
    return true;
  }

  std::unique_ptr<HaltedMachine> session_;
};

// ---- The PM I/O index/data pair ---------------------------------------------

TEST_P(ChipsetTest, PmIoPairGivesTheAcpiBlockBasesAndFollowsPmBase) {
  // Before firmware turns ACPI decoding on, the blocks have no base.
  EXPECT_EQ(PmIoRegister(0x61), Want(0x00, 0xFF));
  for (const std::uint16_t base : {kPmBase, kMovedPmBase}) {
    SCOPED_TRACE(testing::Message() << "PMBASE " << std::hex << base);
    session_->SetPmBase(base);
    struct Row {
      std::uint8_t Index;
      int Value;
    };
    const Row rows[] = {
        {0x60, (base + 0x00) & 0xFF}, {0x61, (base + 0x00) >> 8},  // PM1_EVT_BLK
        {0x62, (base + 0x04) & 0xFF}, {0x63, (base + 0x04) >> 8},  // PM1_CNT_BLK
        {0x68, (base + 0x20) & 0xFF}, {0x69, (base + 0x20) >> 8},  // GPE0_BLK
        {0x64, 0x00}, {0x6A, 0x00},  // not modelled
    };
    for (const Row &r : rows) {
      EXPECT_EQ(PmIoRegister(r.Index), Want(r.Value, 0xFF)) << "index 0x" << std::hex << int{r.Index};
    }
  }
  // The index reads back; a data write changes nothing.
  session_->Out(1, kPmIoIndex, 0x62);
  session_->Out(1, kPmIoData, 0x55);
  EXPECT_EQ(session_->In(1, kPmIoIndex), Want(0x62u, 0xFFu));
  EXPECT_EQ(session_->In(1, kPmIoData), Want(0xB004u & 0xFF, 0xFFu));
}

// ---- Byte-correct ACPI registers --------------------------------------------

TEST_P(ChipsetTest, Pm1CntReadsByteForByte) {
  session_->SetPmBase(kPmBase);
  session_->Out(2, kPm1Cnt, 0x0C01);  // SLP_TYP 3 and SCI_EN, no SLP_EN: no sleep
  EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0C01u);
  EXPECT_EQ(session_->In(1, kPm1Cnt), 0x01u);
  // QEMU 7.2 ignores the offset: the high byte reads as the low one.
  EXPECT_EQ(session_->In(1, kPm1Cnt + 1), Want(0x0Cu, 0x01u));
  // A byte write changes its own byte only.
  session_->Out(1, kPm1Cnt, 0x00);
  EXPECT_EQ(session_->In(2, kPm1Cnt), Want(0x0C00u, 0x0000u));
}

TEST_P(ChipsetTest, Pm1StatusAndEnableReadByteForByte) {
  session_->SetPmBase(kPmBase);
  session_->Out(2, kPm1En, 0x0120);  // PWRBTN_EN, and RTC_EN
  EXPECT_EQ(session_->In(1, kPm1En), 0x20u);
  EXPECT_EQ(session_->In(1, kPm1En + 1), Want(0x01u, 0x00u));
  // The power button sets PWRBTN_STS (bit 8): the status register's high byte.
  ASSERT_EQ(Failure(session_->Qmp("system_powerdown")), "");
  ASSERT_TRUE(session_->WaitForEvent("POWERDOWN"));
  EXPECT_EQ(session_->In(2, kPm1Sts) & 0xFF00u, 0x0100u);  // bit 0, TMR_STS, comes and goes
  EXPECT_EQ(session_->In(1, kPm1Sts + 1), Want(0x01u, 0x00u));
  // Write one to clear, with the byte write the status byte takes.
  session_->Out(1, kPm1Sts + 1, 0x01);
  EXPECT_EQ(session_->In(1, kPm1Sts + 1), Want(0x00u, 0x00u));
  EXPECT_EQ(session_->In(2, kPm1Sts) & 0xFF00u, Want(0x0000u, 0x0100u));
}

TEST_P(ChipsetTest, PmTimerReadsByteForByte) {
  session_->SetPmBase(kPmBase);
  // The count runs with the VM and holds still while it is stopped. Which
  // byte a read returned shows only in a count whose bytes differ: the VM
  // runs a few milliseconds more until it has moved on to such a count (a
  // count fails that about once in 60 stops; a timer that does not count
  // never passes).
  ASSERT_EQ(Failure(session_->Qmp("stop")), "");
  const std::uint32_t first = session_->In(4, kPmTmr);
  std::uint32_t count = first;
  auto byte = [&](int k) { return count >> (8 * k) & 0xFF; };
  for (int stops = 0; stops < 64 && (count == first || byte(0) == 0 || byte(0) == byte(1) ||
                                      byte(0) == byte(2) || byte(1) == byte(2)); ++stops) {
    ASSERT_EQ(Failure(session_->Qmp("cont")), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Failure(session_->Qmp("stop")), "");
    count = session_->In(4, kPmTmr);
  }
  ASSERT_NE(count, first) << "the PM timer did not count in 64 runs of the VM";
  ASSERT_TRUE(byte(0) != 0 && byte(0) != byte(1) && byte(0) != byte(2) && byte(1) != byte(2))
      << "in 64 stops the count never had bytes that differ: 0x" << std::hex << count;
  EXPECT_EQ(count >> 24, 0u) << "a 24-bit count";
  EXPECT_EQ(session_->In(4, kPmTmr), count) << "the count moved while stopped";
  // Each byte and word as itself; QEMU 7.2 gives the low byte or word anywhere.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(session_->In(1, kPmTmr + k), Want(byte(k), byte(0))) << "byte at +" << k;
  }
  EXPECT_EQ(session_->In(2, kPmTmr + 2), Want(count >> 16, count & 0xFFFF));
}

// ---- GPE0: 32-bit GPE0_STS, then 32-bit GPE0_EN ------------------------------

TEST_P(ChipsetTest, Gpe0IsEightBytesWithTheEnableAtPlusFour) {
  session_->SetPmBase(kPmBase);
  session_->Out(4, kGpe0 + 4, 0x00000040);  // GPE 6 alone, as the module enables it
  EXPECT_EQ(session_->In(4, kGpe0 + 4), Want(0x40u, 0x00u));  // ICH9: +4 is status, write one to clear
  EXPECT_EQ(session_->In(1, kGpe0 + 4), Want(0x40u, 0x00u));
  EXPECT_EQ(session_->In(4, kGpe0), 0x00u);
  // ICH9's enable half starts at +8; the test bed decodes nothing there.
  session_->Out(4, kGpe0 + 8, 0x00000002);
  EXPECT_EQ(session_->In(4, kGpe0 + 8), Want(0xFFFFFFFFu, 0x00000002u));
}

// GPE0_STS and GPE0_EN are the chipset's resume well: what the machine went to
// sleep with, and a GPE raised in S3, are there after the wake, until a
// write clears them. QEMU 7.2's wake is a reset that clears them, so there a
// GPE0_STS of 0 after the wake says nothing of who cleared it.
TEST_P(ChipsetTest, Gpe0SurvivesOnlyTheWakeFromS3) {
  session_->SetPmBase(kPmBase);
  const std::uint16_t gpe0_en = kGpe0 + Want(4, 8);
  session_->Out(1, gpe0_en, 0x02);  // an enable the OS left
  HotPlugMemory("dimm1");
  EXPECT_EQ(session_->In(4, kGpe0), 0x08u) << "GPE 3, raised by the hot-plug";
  ASSERT_TRUE(SleepAndWake(Want(0x2C01, 0x2401)));
  session_->SetPmBase(kPmBase);
  EXPECT_EQ(session_->In(4, kGpe0), Want(0x08u, 0x00u)) << "GPE0_STS after the wake";
  EXPECT_EQ(session_->In(1, gpe0_en), Want(0x02u, 0x00u)) << "GPE0_EN after the wake";
  // QEMU's wake sets WAK_STS, and PWRBTN_STS for system_wakeup, after its reset.
  EXPECT_EQ(session_->In(2, kPm1Sts) & 0xFF00u, 0x8100u) << "PM1_STS after the wake";
  // Write one to clear, as the module does.
  session_->Out(4, kGpe0, 0xFFFFFFFF);
  EXPECT_EQ(session_->In(4, kGpe0), 0x00u);
  session_->Out(2, kPm1Sts, 0x8100);
  EXPECT_EQ(session_->In(2, kPm1Sts) & 0xFF00u, 0x0000u);
  // A reset that is not a wake clears GPE0.
  HotPlugMemory("dimm2");
  EXPECT_EQ(session_->In(4, kGpe0), 0x08u);
  ASSERT_EQ(Failure(session_->Qmp("system_reset")), "");
  ASSERT_TRUE(session_->WaitForEvent("RESET"));
  session_->SetPmBase(kPmBase);
  EXPECT_EQ(session_->In(4, kGpe0), 0x00u) << "GPE0_STS after a reset";
  EXPECT_EQ(session_->In(1, gpe0_en), 0x00u) << "GPE0_EN after a reset";
}

// ---- What the ACPI tables tell the OS ------------------------------------------

TEST_P(ChipsetTest, FadtAndDsdtDescribeTheBlocksAndSleepType3) {
  session_->SetPmBase(kPmBase);  // QEMU builds the tables when firmware first reads them
  const std::vector<std::uint8_t> tables = session_->FwCfgFile("etc/acpi/tables");
  auto find = [&](const char *signature) {
    const auto it = std::search(tables.begin(), tables.end(), signature, signature + std::strlen(signature));
    return it == tables.end() ? std::size_t{0} : static_cast<std::size_t>(it - tables.begin());
  };
  const std::size_t fadt = find("FACP");
  ASSERT_NE(fadt, 0u);
  ASSERT_GT(tables.size(), fadt + 93);
  auto dword = [&](std::size_t at) {
    return std::uint32_t{tables[at]} | tables[at + 1] << 8 | tables[at + 2] << 16 | std::uint32_t{tables[at + 3]} << 24;
  };
  EXPECT_EQ(dword(fadt + 56), kPm1Sts);  // PM1a_EVT_BLK
  EXPECT_EQ(dword(fadt + 64), kPm1Cnt);  // PM1a_CNT_BLK
  EXPECT_EQ(dword(fadt + 80), kGpe0);    // GPE0_BLK
  EXPECT_EQ(tables[fadt + 88], 4);       // PM1_EVT_LEN
  EXPECT_EQ(tables[fadt + 89], 2);       // PM1_CNT_LEN
  EXPECT_EQ(tables[fadt + 92], Want(8, 16));  // GPE0_BLK_LEN

  // \_S3: NameOp "_S3_" PackageOp, length, 4 elements, then SLP_TYP a and b:
  // BytePrefix 3 on the test bed, OneOp on QEMU 7.2.
  const std::size_t s3 = find("_S3_");
  ASSERT_NE(s3, 0u);
  ASSERT_GT(tables.size(), s3 + 10);
  const std::vector<std::uint8_t> package(tables.begin() + static_cast<long>(s3) + 4,
                                          tables.begin() + static_cast<long>(s3) + 4 + 7);
  EXPECT_EQ(package, Want(std::vector<std::uint8_t>{0x12, 0x08, 0x04, 0x0A, 0x03, 0x0A, 0x03},
                          std::vector<std::uint8_t>{0x12, 0x06, 0x04, 0x01, 0x01, 0x00, 0x00}));
  // \_S0, sleep type 0 in a package like _S5's: what the OS writes back to
  // PM1_CNT as it leaves a sleep state. QEMU 7.2 names none.
  const std::size_t s0 = find("_S0_");
  if (GetParam().TestBed) {
    ASSERT_NE(s0, 0u);
    ASSERT_GT(tables.size(), s0 + 10);
    EXPECT_EQ(std::vector<std::uint8_t>(tables.begin() + static_cast<long>(s0) + 4,
                                        tables.begin() + static_cast<long>(s0) + 4 + 7),
              (std::vector<std::uint8_t>{0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00}));
  } else {
    EXPECT_EQ(s0, 0u);
  }
  // fw_cfg's etc/system-states: S3 enabled (bit 7) with its sleep type.
  const std::vector<std::uint8_t> states = session_->FwCfgFile("etc/system-states");
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[3], Want(0x83, 0x81));
}

// ---- Entering S3, and what the wake leaves -------------------------------------

TEST_P(ChipsetTest, SleepType3SuspendsAndSurvivesOnlyTheWake) {
  session_->SetPmBase(kPmBase);
  EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0000u) << "at power-on";
  // QEMU 7.2's own S3 type does nothing on the test bed (S4 is type 2, S5 0).
  session_->Out(2, kPm1Cnt, 0x2401);
  EXPECT_EQ(session_->Status(), Want(std::string("running"), std::string("suspended")));
  if (!GetParam().TestBed) {
    ASSERT_EQ(Failure(session_->Qmp("system_wakeup")), "");
    ASSERT_TRUE(session_->WaitForEvent("WAKEUP"));
    session_->SetPmBase(kPmBase);
    // QEMU 7.2's wake clears PM1_CNT: a resume reads as a cold boot.
    EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0000u);
  }
  // The OS's entry into S3 with the chipset's sleep type.
  ASSERT_EQ(SleepAndWake(0x2C01), GetParam().TestBed) << "status " << session_->Status();
  if (!GetParam().TestBed) return;  // stock QEMU 7.2 did not sleep
  session_->SetPmBase(kPmBase);  // the wake reset PMBASE, as a real reset does
  // SLP_TYP kept, SLP_EN and SCI_EN cleared: what the module reads as a resume.
  EXPECT_EQ(session_->In(1, kPm1Cnt + 1), 0x0Cu);
  EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0C00u);
  // The module's own re-entry, and its wake.
  ASSERT_TRUE(SleepAndWake(0x2C00));
  session_->SetPmBase(kPmBase);
  EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0C00u);

  // Every other reset clears it, though the OS never wrote S0's type back:
  // a reboot after a resume is a boot.
  struct Reset {
    const char *Name;
    std::function<void()> Make;
  };
  const Reset resets[] = {
      {"QMP system_reset", [&] { EXPECT_EQ(Failure(session_->Qmp("system_reset")), ""); }},
      {"0x06 to 0xCF9, a hard reset (Linux's reboot)", [&] { session_->Out(1, kResetControl, 0x06); }},
      {"0x0E to 0xCF9, a full reset: a power cycle", [&] { session_->Out(1, kResetControl, 0x0E); }},
  };
  for (const Reset &r : resets) {
    SCOPED_TRACE(r.Name);
    ASSERT_TRUE(SleepAndWake(0x2C01));
    session_->SetPmBase(kPmBase);
    ASSERT_EQ(session_->In(2, kPm1Cnt), 0x0C00u) << "kept across the wake";
    r.Make();
    ASSERT_TRUE(session_->WaitForEvent("RESET"));
    session_->SetPmBase(kPmBase);
    EXPECT_EQ(session_->In(2, kPm1Cnt), 0x0000u);
    EXPECT_EQ(session_->In(1, kPm1Cnt + 1), 0x00u);
  }
}

// ---- The board device ---------------------------------------------------------

TEST_P(ChipsetTest, BoardAnswersItsScriptOnePassPerReset) {
  // Firmware's probe: two select writes, then the status read.
  auto probe = [&] {
    session_->Out(1, kBoardSelect1, 0xFF);
    session_->Out(1, kBoardSelect2, 0x13);
    return session_->In(1, kBoardStatus);
  };
  auto reset = [&] {
    ASSERT_EQ(Failure(session_->Qmp("system_reset")), "");
    ASSERT_TRUE(session_->WaitForEvent("RESET"));
  };
  // Script "10,00,none,EF": power-on, then one answer per reset; the
  // last repeats. Stock QEMU has no device: every read floats.
  EXPECT_EQ(probe(), Want(0x10u, 0xFFu));
  EXPECT_EQ(probe(), Want(0x10u, 0xFFu)) << "a second read in the same pass";
  EXPECT_EQ(session_->In(1, kBoardSelect2), Want(0x13u, 0xFFu)) << "the select latch";
  reset();
  EXPECT_EQ(probe(), Want(0x00u, 0xFFu));
  reset();
  EXPECT_EQ(probe(), 0xFFu) << "none";
  EXPECT_EQ(session_->In(1, kBoardSelect2), 0xFFu) << "none: the select write went nowhere";
  reset();
  EXPECT_EQ(probe(), Want(0xEFu, 0xFFu));
  reset();
  EXPECT_EQ(probe(), Want(0xEFu, 0xFFu)) << "the last answer repeats";

  if (!GetParam().TestBed) return;
  // A new script, mid-pass: this pass keeps its answer; the next reset
  // takes the first new one.
  ASSERT_EQ(Failure(session_->Qmp("qom-set", {{"path", "/machine/peripheral/board"},
                                               {"property", "answers"}, {"value", "none 7F"}})), "");
  EXPECT_EQ(probe(), 0xEFu);
  reset();
  EXPECT_EQ(probe(), 0xFFu);
  reset();
  EXPECT_EQ(probe(), 0x7Fu);
  auto got = session_->Qmp("qom-get", {{"path", "/machine/peripheral/board"}, {"property", "answers"}});
  ASSERT_TRUE(static_cast<bool>(got)) << llvm::toString(got.takeError());
  EXPECT_EQ(*got, "none 7F");
}

// Only the test bed has the device.
class BoardScriptTest : public ChipsetTest {};

TEST_P(BoardScriptTest, RefusesAScriptItCannotPlay) {
  for (const char *bad : {"", " , ", "100", "1G", "0x", "present", "10,-1"}) {
    const std::string error = Failure(session_->Qmp("qom-set", {{"path", "/machine/peripheral/board"},
                                                                 {"property", "answers"}, {"value", bad}}));
    EXPECT_NE(error.find("answers: "), std::string::npos) << "'" << bad << "': '" << error << "'";
  }
  // The script in place is untouched.
  auto got = session_->Qmp("qom-get", {{"path", "/machine/peripheral/board"}, {"property", "answers"}});
  ASSERT_TRUE(static_cast<bool>(got)) << llvm::toString(got.takeError());
  EXPECT_EQ(*got, "10,00,none,EF");
}

INSTANTIATE_TEST_SUITE_P(Qemu, ChipsetTest,
                         ::testing::Values(Build{"TestBed", TEST_BED_QEMU, true},
                                           Build{"Stock", STOCK_QEMU, false}),
                         [](const auto &info) { return std::string(info.param.Name); });
INSTANTIATE_TEST_SUITE_P(Qemu, BoardScriptTest, ::testing::Values(Build{"TestBed", TEST_BED_QEMU, true}),
                         [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace s3wake::qemu
