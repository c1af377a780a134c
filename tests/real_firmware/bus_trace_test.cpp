// The QEMU trace reader, on a snippet captured from a boot of OVMF with the
// module in it (tests/real_firmware/data/trace_snippet.log): MMIO lines, a
// port of QEMU's own PM block, and the module's dispatch on a floating bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "bus_trace/bus_trace.h"
#include "chipset_model/access_sequences.h"

namespace s3wake::bus {
namespace {

IoTrace FloatingBusDispatch() {
  s3wake::MachineConfig m;
  m.Pm1EvtBase = m.Pm1CntBase = m.Gpe0Base = 0xFFFF;
  m.BoardStatus.reset();
  return expect::Dispatch(m, 0xFF, false);
}

TEST(BusTraceTest, CapturedSnippetGivesThePortAccessesAndOneDispatch) {
  auto accesses = ReadPortAccesses(TRACE_SNIPPET);
  ASSERT_TRUE(static_cast<bool>(accesses)) << llvm::toString(accesses.takeError());
  // MMIO (MSI, the display's registers, flash) is left out; QEMU's own
  // message at the end is not an access.
  ASSERT_EQ(accesses->size(), 23u);
  const BusAccess &pm1_cnt = accesses->front();
  EXPECT_FALSE(pm1_cnt.Write);
  EXPECT_EQ(pm1_cnt.Address, 0x604u);
  EXPECT_EQ(pm1_cnt.Size, 2u);
  EXPECT_EQ(pm1_cnt.Region, "acpi-cnt");
  EXPECT_EQ(pm1_cnt.Line, 2u);

  // The floating data port: QEMU logs 64 ones, the byte read is 0xFF.
  const BusAccess &data = (*accesses)[5];
  EXPECT_EQ(data.Address, 0xCD7u);
  EXPECT_EQ(data.Value, 0xFFu);
  EXPECT_EQ(data.Region, "io");

  const IoTrace calls = FloatingBusDispatch();
  const IoTrace on_bus = OnTheBus(calls);
  ASSERT_EQ(calls.size(), 16u);
  ASSERT_EQ(on_bus.size(), 15u);
  EXPECT_EQ(FindAll(AsIoTrace(*accesses), on_bus), std::vector<std::size_t>{4});
  // The full call list, with its read of 0x10000, is not what the bus saw.
  EXPECT_TRUE(FindAll(AsIoTrace(*accesses), calls).empty());
}

TEST(BusTraceTest, LinesOfOtherKindsAreNotAccesses) {
  for (const char *line : {"", "qemu-system-i386: terminating on signal 15",
                           "memory_region_ops_read_ext cpu 0", "pci_cfg_read ..."}) {
    auto parsed = ParseLine(line, 1);
    ASSERT_TRUE(static_cast<bool>(parsed)) << line << ": " << llvm::toString(parsed.takeError());
    EXPECT_FALSE(parsed->has_value()) << line;
  }
}

TEST(BusTraceTest, PrefixesSizesAndNamesWithSpaces) {
  struct Case {
    const char *Line;
    bool Write;
    std::uint64_t Address, Value;
    unsigned Size;
    const char *Region;
  };
  const Case cases[] = {
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0x1201 value 0xff size 1 name 'io'", true, 0x1201, 0xFF, 1, "io"},
      // The log backend's "pid@seconds:" prefix.
      {"4242@1702570000.123456:memory_region_ops_read cpu 0 mr 0x55 addr 0x604 value 0x0 size 2 name 'acpi-cnt'",
       false, 0x604, 0, 2, "acpi-cnt"},
      {"memory_region_ops_read cpu 0 mr 0x55 addr 0xc1011500 value 0xb0c5 size 2 name 'bochs dispi interface'",
       false, 0xC1011500, 0xB0C5, 2, "bochs dispi interface"},
      {"memory_region_ops_write cpu -1 mr 0x55 addr 0xfee00000 value 0x0 size 4 name 'apic-msi'", true, 0xFEE00000, 0,
       4, "apic-msi"},
      // Floating reads of each width keep only their own bytes.
      {"memory_region_ops_read cpu 0 mr 0x55 addr 0x820 value 0xffffffffffffffff size 4 name 'io'", false, 0x820,
       0xFFFFFFFF, 4, "io"},
      {"memory_region_ops_read cpu 0 mr 0x55 addr 0x820 value 0xffffffffffffffff size 8 name 'io'", false, 0x820,
       0xFFFFFFFFFFFFFFFF, 8, "io"},
  };
  for (const Case &c : cases) {
    auto parsed = ParseLine(c.Line, 7);
    ASSERT_TRUE(static_cast<bool>(parsed)) << c.Line << ": " << llvm::toString(parsed.takeError());
    ASSERT_TRUE(parsed->has_value()) << c.Line;
    const BusAccess &a = **parsed;
    EXPECT_EQ(a.Write, c.Write) << c.Line;
    EXPECT_EQ(a.Address, c.Address) << c.Line;
    EXPECT_EQ(a.Value, c.Value) << c.Line;
    EXPECT_EQ(a.Size, c.Size) << c.Line;
    EXPECT_EQ(a.Region, c.Region) << c.Line;
    EXPECT_EQ(a.Line, 7u);
    EXPECT_EQ(a.Seconds >= 0, std::string(c.Line).find('@') != std::string::npos) << c.Line;
  }
  auto stamped = ParseLine(cases[1].Line, 1);
  ASSERT_TRUE(static_cast<bool>(stamped) && stamped->has_value());
  EXPECT_DOUBLE_EQ((*stamped)->Seconds, 1702570000.123456);
}

TEST(BusTraceTest, MalformedAccessLinesAreErrorsNamingLineAndColumn) {
  struct Case {
    const char *Line;
    const char *Says;
  };
  const Case cases[] = {
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6", "expected 'value'"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr zz value 0x60 size 1 name 'io'", "'addr' is not a number"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0x1ffffffffffffffff value 0 size 1 name 'io'",
       "'addr' is not a number"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 3 name 'io'", "size 3"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 0 name 'io'", "size 0"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 1 name io", "quoted region name"},
      {"memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 1 name 'io", "quoted region name"},
      {"memory_region_ops_write cpu -7 mr 0x55 addr 0xcd6 value 0x60 size 1 name 'io'", "'cpu' out of range"},
      {"memory_region_ops_write cpu 0 mr 0x55 addres 0xcd6 value 0x60 size 1 name 'io'", "expected 'addr'"},
  };
  for (const Case &c : cases) {
    auto parsed = ParseLine(c.Line, 12);
    ASSERT_FALSE(static_cast<bool>(parsed)) << c.Line;
    const std::string message = llvm::toString(parsed.takeError());
    EXPECT_NE(message.find("QEMU trace line 12, column "), std::string::npos) << message;
    EXPECT_NE(message.find(c.Says), std::string::npos) << message;
  }
}

TEST(BusTraceTest, ReaderTakesOnlyWholeLinesOfALogStillBeingWritten) {
  const std::string path = ::testing::TempDir() + "/growing_trace.log";
  const std::string first = "memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 1 name 'io'\n";
  const std::string second = "memory_region_ops_read cpu 0 mr 0x55 addr 0xcd7 value 0xff size 1 name 'io'";
  std::remove(path.c_str());
  PortLogReader reader(path);
  ASSERT_FALSE(static_cast<bool>(reader.ReadMore()));  // not there yet: no error
  {
    std::ofstream out(path, std::ios::binary);
    out << first << second.substr(0, 30);
  }
  ASSERT_FALSE(static_cast<bool>(reader.ReadMore()));
  ASSERT_EQ(reader.Accesses().size(), 1u);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << second.substr(30);
  }
  ASSERT_FALSE(static_cast<bool>(reader.ReadMore()));
  EXPECT_EQ(reader.Accesses().size(), 1u) << "the second line has no newline yet";
  ASSERT_FALSE(static_cast<bool>(reader.ReadToEnd()));
  ASSERT_EQ(reader.Accesses().size(), 2u);
  EXPECT_EQ(reader.Accesses()[1].Address, 0xCD7u);
  EXPECT_EQ(reader.Accesses()[1].Line, 2u);
  std::remove(path.c_str());

  llvm::Error missing = PortLogReader(path).ReadToEnd();
  ASSERT_TRUE(static_cast<bool>(missing));
  EXPECT_NE(llvm::toString(std::move(missing)).find(path), std::string::npos);
}

TEST(BusTraceTest, OnlyPortsUpTo0xFFFFReachTheBus) {
  const IoTrace calls = {{IoOp::kIoRead8, 0xFFFF, 0xFF}, {IoOp::kIoRead8, 0x10000, 0xFF},
                         {IoOp::kIoWrite16, 0x1'0000'0004, 0x2C00}, {IoOp::kIoWrite8, 0x0, 0x1}};
  const IoTrace expected = {{IoOp::kIoRead8, 0xFFFF, 0xFF}, {IoOp::kIoWrite8, 0x0, 0x1}};
  EXPECT_EQ(OnTheBus(calls), expected);
}

TEST(BusTraceTest, FindAllReportsEveryUnbrokenOccurrence) {
  const IoAccess a{IoOp::kIoWrite8, 0xCD6, 0x60}, b{IoOp::kIoRead8, 0xCD7, 0xFF}, x{IoOp::kIoRead8, 0x61, 0};
  EXPECT_EQ(FindAll({a, b, x, a, b, a, b}, {a, b}), (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_TRUE(FindAll({a, x, b}, {a, b}).empty()) << "an access in between breaks it";
  EXPECT_TRUE(FindAll({a, b}, {}).empty());
}

}  // namespace
}  // namespace s3wake::bus
