// The QEMU trace reader, on a snippet captured from a boot of OVMF with the
// module in it (tests/real_firmware/data/trace_snippet.log): MMIO lines, a
// port of QEMU's own PM block, and the module's dispatch on a floating bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_scanner.h"
#include "chipset_model/access_sequences.h"

namespace s3wake::bus {
namespace {

// Every port access of a log, read as a stream.
std::vector<BusAccess> PortAccessesOf(std::istream &in) {
  std::vector<BusAccess> out;
  // The sink returns success each time, so nothing on this side stops the read early; a failure
  // seen below comes from reading or parsing the log.
  PortLogParser parser([&](BusAccess a) {
    out.push_back(std::move(a));
    return llvm::Error::success();
  });
  llvm::Error e = ReadPortLog(in, "the log", parser);
  // Testing the error also marks a success as checked, which llvm::Error needs before it is
  // destroyed. The message is built only on failure, where toString consumes the error.
  EXPECT_FALSE(static_cast<bool>(e)) << llvm::toString(std::move(e));
  return out;
}

std::string Snippet() {
  // Binary mode keeps the bytes as captured, which matters to the tests that count newlines and
  // cut the log by size. A file that can't be opened yields an empty string here, not a failure.
  std::ifstream in(TRACE_SNIPPET, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With every base at 0xFFFF, the sleep-type byte one above the PM1 control base falls at 0x10000.
// This is why the call list holds one access that never reaches the bus.
IoTrace FloatingBusDispatch() {
  s3wake::MachineConfig m;
  m.Pm1EvtBase = m.Pm1CntBase = m.Gpe0Base = 0xFFFF;
  m.BoardStatus.reset();
  return expect::Dispatch(m, 0xFF, false);
}

TEST(BusTraceTest, CapturedSnippetGivesThePortAccessesAndOneDispatch) {
  std::ifstream in(TRACE_SNIPPET, std::ios::binary);
  // Stops with the path when the file is missing; otherwise the failure would show only as a wrong
  // access count.
  ASSERT_TRUE(in) << TRACE_SNIPPET;
  const std::vector<BusAccess> all = PortAccessesOf(in);
  const std::vector<BusAccess> *accesses = &all;
  // MMIO (MSI, the display's registers, flash) is left out; QEMU's own
  // message at the end is not an access.
  ASSERT_EQ(accesses->size(), 23u);
  const BusAccess &pm1_cnt = accesses->front();
  EXPECT_FALSE(pm1_cnt.Write);
  EXPECT_EQ(pm1_cnt.Address, 0x604u);
  EXPECT_EQ(pm1_cnt.Size, 2u);
  EXPECT_EQ(pm1_cnt.Region, "acpi-cnt");
  // Line counts every line of the log from 1, while Index counts port accesses alone from 0, so
  // the two drift apart with each line left out.
  EXPECT_EQ(pm1_cnt.Line, 2u);
  EXPECT_EQ(pm1_cnt.Index, 0u) << "the MMIO line before it is not a port access";
  // Indexes have no gaps, so an access's Index is also its position in the vector. That lets
  // window indexes and FindAll's results be compared directly.
  for (std::size_t i = 0; i < accesses->size(); ++i) EXPECT_EQ((*accesses)[i].Index, i);

  // The floating data port: QEMU logs 64 ones, the byte read is 0xFF.
  const BusAccess &data = (*accesses)[5];
  EXPECT_EQ(data.Address, 0xCD7u);
  EXPECT_EQ(data.Value, 0xFFu);
  EXPECT_EQ(data.Region, "io");

  const IoTrace calls = FloatingBusDispatch();
  const IoTrace on_bus = OnTheBus(calls);
  // The one call lost between the two lists is the read of 0x10000: 16 calls leave 15 bus
  // accesses.
  ASSERT_EQ(calls.size(), 16u);
  ASSERT_EQ(on_bus.size(), 15u);
  // A single element means exactly one occurrence. It starts at index 4 and covers 4 to 18, so the
  // floating data read checked above, at index 5, is its second access.
  EXPECT_EQ(FindAll(AsIoTrace(*accesses), on_bus), std::vector<std::size_t>{4});
  // The full call list, with its read of 0x10000, is not what the bus saw.
  EXPECT_TRUE(FindAll(AsIoTrace(*accesses), calls).empty());
}

TEST(BusTraceTest, LinesOfOtherKindsAreNotAccesses) {
  // ParseLine has three outcomes: an error, success with no access, and success with an access.
  // These lines must give the second. The "_ext" line shows that the event name has to match as a
  // whole, since a prefix match would go on to fail on its missing fields.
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
    // The first dereference opens the Expected, the second the optional inside it; both were
    // asserted just above.
    const BusAccess &a = **parsed;
    EXPECT_EQ(a.Write, c.Write) << c.Line;
    EXPECT_EQ(a.Address, c.Address) << c.Line;
    // The value is cut to the access size: 64 ones at size 4 become 0xFFFFFFFF. At size 8 all bits
    // stay, the edge where a mask made by shifting 1 left by 64 would be undefined.
    EXPECT_EQ(a.Value, c.Value) << c.Line;
    EXPECT_EQ(a.Size, c.Size) << c.Line;
    EXPECT_EQ(a.Region, c.Region) << c.Line;
    EXPECT_EQ(a.Line, 7u);
    // Seconds is negative when the line has no time prefix, so zero or more means a time was read.
    EXPECT_EQ(a.Seconds >= 0, std::string(c.Line).find('@') != std::string::npos) << c.Line;
  }
  auto stamped = ParseLine(cases[1].Line, 1);
  ASSERT_TRUE(static_cast<bool>(stamped) && stamped->has_value());
  // Doubles near 1.7e9 lie about 0.24 microseconds apart, so the microsecond digits survive. The
  // comparison allows four such steps.
  EXPECT_DOUBLE_EQ((*stamped)->Seconds, 1702570000.123456);
}

TEST(BusTraceTest, MalformedAccessLinesAreErrorsNamingLineAndColumn) {
  struct Case {
    const char *Line;
    const char *Says;
  };
  // Each row breaks one field and leaves those before it valid, so the message must name the field
  // at fault. The long address does not fit in 64 bits and must be refused, not wrapped. A cpu of
  // -1 parses in the test above, but -7 is out of range.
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
    // Checks that a column is given, but not which one; the line number is the 12 passed in.
    EXPECT_NE(message.find("QEMU trace line 12, column "), std::string::npos) << message;
    EXPECT_NE(message.find(c.Says), std::string::npos) << message;
  }
}

// QEMU writes its log in blocks that end anywhere: a line is parsed only
// once its newline has come, and the last one when the log ends.
TEST(BusTraceTest, ParserTakesWholeLinesFromPiecesOfAnySize) {
  const std::string log = Snippet();
  std::istringstream whole_stream(log);
  const std::vector<BusAccess> whole = PortAccessesOf(whole_stream);
  // Also guards the code below: an empty log would make log.size() - 1 wrap around and the last
  // piece size zero, a loop that never advances.
  ASSERT_EQ(whole.size(), 23u);
  // One byte at a time splits every token, 7 and 100 end at arbitrary places, and log.size() hands
  // over everything in one Feed.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, log.size()}) {
    SCOPED_TRACE(piece);
    std::vector<BusAccess> seen;
    PortLogParser parser([&](BusAccess a) {
      seen.push_back(std::move(a));
      return llvm::Error::success();
    });
    // The log without its final newline: the last line waits for Finish().
    const std::string cut = log.substr(0, log.size() - 1);
    for (std::size_t at = 0; at < cut.size(); at += piece) {
      // StringRef::substr clamps the length, so the last piece may be shorter than the others.
      ASSERT_FALSE(static_cast<bool>(parser.Feed(llvm::StringRef(cut).substr(at, piece))));
      // Never an access from a line whose newline has not come yet.
      const std::size_t fed = std::min(cut.size(), at + piece);
      const std::size_t lines_done = static_cast<std::size_t>(std::count(cut.begin(), cut.begin() + fed, '\n'));
      ASSERT_EQ(parser.Lines(), lines_done);
    }
    // The snippet has to end in a newline for this to hold: of its 27 lines, 26 are complete
    // before Finish() and the last is counted only by it.
    EXPECT_EQ(parser.Lines(), static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n')) - 1);
    ASSERT_FALSE(static_cast<bool>(parser.Finish()));
    EXPECT_EQ(parser.Lines(), static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n')));
    ASSERT_EQ(seen.size(), whole.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].AsIoAccess(), whole[i].AsIoAccess());
      EXPECT_EQ(seen[i].Line, whole[i].Line);
      EXPECT_EQ(seen[i].Index, whole[i].Index);
    }
    EXPECT_EQ(parser.PortAccesses(), whole.size());
  }
}

TEST(BusTraceTest, AMalformedLineStopsTheStreamNamingItsLine) {
  std::istringstream in(Snippet() + "memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 3 name 'io'\n");
  PortLogParser parser([](BusAccess) { return llvm::Error::success(); });
  llvm::Error e = ReadPortLog(in, "the log", parser);
  ASSERT_TRUE(static_cast<bool>(e));
  EXPECT_NE(llvm::toString(std::move(e)).find("QEMU trace line 28, column"), std::string::npos);
}

// The same line without its newline, last in the log, is where QEMU was
// killed as it wrote: no error, but the cut, with its line and why.
TEST(BusTraceTest, ALastLineCutShortIsTheCutNotAnError) {
  std::istringstream in(Snippet() + "memory_region_ops_write cpu 0 mr 0x55 addr 0xcd6 value 0x60 size 3 name 'io'");
  std::size_t accesses = 0;
  PortLogParser parser([&](BusAccess) {
    ++accesses;
    return llvm::Error::success();
  });
  ASSERT_FALSE(static_cast<bool>(ReadPortLog(in, "the log", parser)));
  ASSERT_TRUE(parser.Cut().has_value());
  EXPECT_EQ(parser.Cut()->Line, 28u);
  EXPECT_EQ(parser.Cut()->Why.rfind("column ", 0), 0u) << parser.Cut()->Why;
  EXPECT_EQ(accesses, parser.PortAccesses());
  EXPECT_EQ(parser.Lines(), 28u);
}

// Accesses as the parser numbers them, for the scanner's cases.
std::vector<BusAccess> Numbered(const IoTrace &trace) {
  std::vector<BusAccess> out;
  for (const IoAccess &a : trace) {
    BusAccess b;
    b.Write = a.Op == IoOp::kIoWrite8 || a.Op == IoOp::kIoWrite16 || a.Op == IoOp::kIoWrite32;
    // Only the wide writes get a larger size; every read counts as one byte, which suits the
    // scanner cases, whose reads are all kIoRead8.
    b.Size = a.Op == IoOp::kIoWrite16 ? 2 : a.Op == IoOp::kIoWrite32 ? 4 : 1;
    b.Address = a.Port;
    b.Value = a.Data;
    // Taken before the push, so Index starts at 0 and Line at 1, as if each access stood on its
    // own log line with nothing between.
    b.Index = out.size();
    b.Line = out.size() + 1;
    out.push_back(b);
  }
  return out;
}

struct ScanCase {
  const char *Name;
  IoTrace Log;
  std::size_t Took;                               // what examine says each dispatch took
  std::vector<std::vector<std::uint64_t>> Windows;  // indexes of each window handed out
};

TEST(BusTraceTest, ScannerHandsOutAWindowAtEachFirstAccess) {
  const IoAccess first{IoOp::kIoWrite8, 0xCD6, 0x60}, data{IoOp::kIoRead8, 0xCD7, 0xFF},
      other{IoOp::kIoRead8, 0x608, 0x1234};
  IoTrace long_run(30, other);
  // The range is half open: indexes(33, 35) gives 33 and 34.
  auto indexes = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  // The first access stands at index 1, the long run fills 3 to 32, and the second first access
  // lands at 33 with just one access after it, in a log of 35.
  IoTrace two = {other, first, data};
  two.insert(two.end(), long_run.begin(), long_run.end());
  two.push_back(first);
  two.push_back(data);
  IoTrace nested = {first, data, first, data, other};
  const ScanCase cases[] = {
      {"no first access", {other, data, other}, 1, {}},
      {"a full window, then one cut short by the end of the log", two, 1,
       {indexes(1, 1 + kDispatchWindow), indexes(33, 35)}},
      // A dispatch that took four accesses: the scan goes on after them.
      {"one inside a dispatch is skipped", nested, 4, {indexes(0, 5)}},
      {"one inside a window of one is a window too", nested, 1, {indexes(0, 5), indexes(2, 5)}},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<std::uint64_t>> windows;
    DispatchScanner scanner([&](llvm::ArrayRef<BusAccess> window) -> llvm::Expected<std::size_t> {
      EXPECT_EQ(window.front().AsIoAccess(), first);
      EXPECT_LE(window.size(), kDispatchWindow);
      windows.emplace_back();
      // An ArrayRef does not own its elements, so the indexes are copied out while the window is
      // at hand.
      for (const BusAccess &a : window) windows.back().push_back(a.Index);
      // This count decides where the scan resumes. In the nested log, 4 resumes at index 4 and
      // passes over the first access at 2, while 1 resumes at index 1 and finds it.
      return c.Took;
    });
    for (BusAccess a : Numbered(c.Log)) ASSERT_FALSE(static_cast<bool>(scanner.Add(std::move(a))));
    // Windows still short of kDispatchWindow are held until here. The nested log has five
    // accesses, so all its windows come out of Finish().
    ASSERT_FALSE(static_cast<bool>(scanner.Finish()));
    EXPECT_EQ(windows, c.Windows);
  }
}

TEST(BusTraceTest, ScannerStopsAtTheFirstWindowExamineRefuses) {
  const IoAccess first{IoOp::kIoWrite8, 0xCD6, 0x60};
  int examined = 0;
  DispatchScanner scanner([&](llvm::ArrayRef<BusAccess>) -> llvm::Expected<std::size_t> {
    ++examined;
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "not the module");
  });
  // Two accesses do not fill a window, so no Add examines anything and the refusal can surface
  // only in Finish(). The second first access would open another window, which must not be
  // examined after the refusal.
  for (BusAccess a : Numbered({first, first})) ASSERT_FALSE(static_cast<bool>(scanner.Add(std::move(a))));
  llvm::Error e = scanner.Finish();
  ASSERT_TRUE(static_cast<bool>(e));
  EXPECT_EQ(llvm::toString(std::move(e)), "not the module");
  EXPECT_EQ(examined, 1);
}

// What a boot test keeps of the snippet: the dispatch with what follows it
// (to the end of the log), and QEMU's PM1_CNT; nothing else.
TEST(BusTraceTest, KeptAccessesAreTheWindowsAndTheRangesOnly) {
  KeptPortAccesses kept({{0x604, 0x605}});
  // Two copies make one log of 54 lines and 46 port accesses; line numbers and indexes run on
  // through the second copy.
  std::istringstream in(Snippet() + Snippet());
  PortLogParser parser([&](BusAccess a) { return kept.Add(std::move(a)); });
  ASSERT_FALSE(static_cast<bool>(ReadPortLog(in, "the log", parser)));
  // Needed for the second window, which the log's end leaves unfilled.
  ASSERT_FALSE(static_cast<bool>(kept.Finish()));
  ASSERT_EQ(kept.Windows().size(), 2u);
  const IoTrace on_bus = OnTheBus(FloatingBusDispatch());
  // The first window runs into the second snippet: its dispatch, four more
  // accesses, then the second snippet's PM1_CNT read and first accesses.
  const std::vector<BusAccess> &w = kept.Windows()[0];
  ASSERT_EQ(w.size(), kDispatchWindow);
  EXPECT_EQ(w.front().Line, 8u);
  EXPECT_EQ(w.front().Index, 4u);
  EXPECT_EQ(AsIoTrace(std::vector<BusAccess>(w.begin(), w.begin() + 15)), on_bus);
  // Position 19 in a window starting at index 4 is index 23, the first access of the second copy.
  EXPECT_EQ(w[19].Address, 0x604u);
  EXPECT_EQ(kept.Windows()[1].front().Index, 23u + 4u);
  // The window starts at index 27 of 46 accesses, which leaves 19.
  EXPECT_EQ(kept.Windows()[1].size(), 19u) << "cut short by the end of the log";
  ASSERT_EQ(kept.InRanges().size(), 2u);
  EXPECT_EQ(kept.InRanges()[1].Line, 27u + 2u);
}

TEST(BusTraceTest, OnlyPortsUpTo0xFFFFReachTheBus) {
  // 0xFFFF and 0x10000 sit on either side of the limit. The third address would pass as port 4 if
  // it were cut to 32 bits before the comparison.
  const IoTrace calls = {{IoOp::kIoRead8, 0xFFFF, 0xFF}, {IoOp::kIoRead8, 0x10000, 0xFF},
                         {IoOp::kIoWrite16, 0x1'0000'0004, 0x2C00}, {IoOp::kIoWrite8, 0x0, 0x1}};
  const IoTrace expected = {{IoOp::kIoRead8, 0xFFFF, 0xFF}, {IoOp::kIoWrite8, 0x0, 0x1}};
  EXPECT_EQ(OnTheBus(calls), expected);
}

TEST(BusTraceTest, FindAllReportsEveryUnbrokenOccurrence) {
  const IoAccess a{IoOp::kIoWrite8, 0xCD6, 0x60}, b{IoOp::kIoRead8, 0xCD7, 0xFF}, x{IoOp::kIoRead8, 0x61, 0};
  // The matches at 3 and 5 touch, so the search must not skip an access after a match.
  EXPECT_EQ(FindAll({a, b, x, a, b, a, b}, {a, b}), (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_TRUE(FindAll({a, x, b}, {a, b}).empty()) << "an access in between breaks it";
  // An empty pattern matches nowhere, so an empty expected trace can't pass as found.
  EXPECT_TRUE(FindAll({a, b}, {}).empty());
}

}  // namespace
}  // namespace s3wake::bus
