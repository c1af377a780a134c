// The one number rule and machine files, as the simulator reads what a user
// types or writes: values, errors, and blocks that must not overlap.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/machine.h"
#include "support/numbers.h"

namespace s3wake::simulator {
namespace {

using ::testing::HasSubstr;

// The value, or the error text when there is none.
template <typename T>
std::string ErrorOf(llvm::Expected<T> value) {
  // Testing the Expected marks it as checked, which LLVM builds with error checking on demand
  // before it is destroyed. takeError then moves the error out and toString consumes it. A success
  // gives "", so a parse that wrongly succeeds fails the comparison with a non-empty expected
  // text.
  if (value) return "";
  return llvm::toString(value.takeError());
}

// One row of the number rule. max is the largest value accepted and also sets the width of the
// range in the error text: 0xFF prints as 0x00–0xFF, 0xFFFF as 0x0000–0xFFFF.
struct HexCase {
  const char *text;
  std::uint64_t max;
  std::optional<std::uint64_t> value;  // empty: an error
  const char *error;
};
// googletest finds this by argument-dependent lookup and uses it in failure output. The quotes
// make the empty text and the leading blank of " 10" visible.
void PrintTo(const HexCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class HexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexTest, ReadsHexOnly) {
  const HexCase &c = GetParam();
  // Size is judged by value, not by length: a long run of leading zeros before 800 still gives
  // 0x800, while the 17 digits of 11112222333344445 need more than 64 bits and must come out as
  // out of range, not wrapped.
  auto value = ParseHex(c.text, c.max);
  if (c.value) {
    ASSERT_TRUE(static_cast<bool>(value)) << llvm::toString(value.takeError());
    EXPECT_EQ(*value, *c.value);
  } else {
    // Expected is move-only, so the named result has to be moved in. The whole text is compared
    // here, not a part of it.
    EXPECT_EQ(ErrorOf(std::move(value)), c.error);
  }
}

// clang-format off
const HexCase kHexCases[] = {
  {"0400",    0xFFFF, 0x400,  ""},   // not octal 0400 = 0x100
  {"10",      0xFF,   0x10,   ""},   // not decimal ten
  {"0x10",    0xFF,   0x10,   ""},
  {"0X1f",    0xFF,   0x1F,   ""},
  {"FFFF",    0xFFFF, 0xFFFF, ""},
  {"0",       0xFF,   0,      ""},
  {"0x0000000000000000000000800", 0xFFFF, 0x800, ""},  // leading zeros carry no value
  {"0x10000", 0xFFFF, std::nullopt, "0x10000 is out of range (0x0000\u20130xFFFF)"},
  {"100",     0xFF,   std::nullopt, "100 is out of range (0x00\u20130xFF)"},
  {"11112222333344445", 0xFFFF, std::nullopt, "11112222333344445 is out of range (0x0000\u20130xFFFF)"},
  {"0xZZ",    0xFFFF, std::nullopt, "0xZZ is not a number (hex, with or without 0x)"},
  {"",        0xFFFF, std::nullopt, " is not a number (hex, with or without 0x)"},
  {"0x",      0xFFFF, std::nullopt, "0x is not a number (hex, with or without 0x)"},
  {"-1",      0xFFFF, std::nullopt, "-1 is not a number (hex, with or without 0x)"},
  {" 10",     0xFFFF, std::nullopt, " 10 is not a number (hex, with or without 0x)"},
  {"eight",   0xFFFF, std::nullopt, "eight is not a number (hex, with or without 0x)"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Values, HexTest, ::testing::ValuesIn(kHexCases));

TEST(CountTest, DecimalWithoutOctal) {
  // Read as octal, "010" would be 8. The second and third arguments are the lowest and highest
  // count allowed, and both bounds appear in the range error.
  auto ten = ParseCount("010", 0, 100);
  ASSERT_TRUE(static_cast<bool>(ten));
  EXPECT_EQ(*ten, 10u);
  // A 0x prefix, which ParseHex takes, is a syntax error for a count and not a range error.
  EXPECT_EQ(ErrorOf(ParseCount("0x10", 0, 100)), "0x10 is not a count (decimal digits)");
  EXPECT_EQ(ErrorOf(ParseCount("101", 0, 100)), "101 is out of range (0\u2013100)");
  EXPECT_EQ(ErrorOf(ParseCount("0", 1, 100)), "0 is out of range (1\u2013100)");
}

TEST(BoardTest, AByteOrNone) {
  for (const char *word : {"none", "NONE", "None"}) {
    auto none = ParseBoard(word);
    ASSERT_TRUE(static_cast<bool>(none)) << word << ": " << llvm::toString(none.takeError());
    // There are two layers: the Expected holds a result, and that result is an empty optional. "No
    // board" is therefore a successful parse, distinct from an error.
    EXPECT_FALSE(none->has_value()) << word;
  }
  auto ef = ParseBoard("EF");
  ASSERT_TRUE(static_cast<bool>(ef));
  // The first star unwraps the Expected, the second the optional inside it.
  EXPECT_EQ(**ef, 0xEF);
  // The range in this text names "none" as well, so it differs from the one ParseHex gives for the
  // same 0xFF limit.
  EXPECT_EQ(ErrorOf(ParseBoard("0x100")), "0x100 is out of range (a byte in hex, 0x00\u20130xFF, or none)");
  EXPECT_EQ(ErrorOf(ParseBoard("zz")), "zz is not a number (a byte in hex, 0x00\u20130xFF, or none)");
}

// One SOURCE:BOARD text and what it parses to. In rows with an error, source, gpe and board are
// fillers that the test does not read.
struct WakeCase {
  const char *text;
  WakeSource source;
  unsigned gpe;
  std::optional<std::uint8_t> board;
  const char *error;  // "" when it parses
};
void PrintTo(const WakeCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }
class WakeTest : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeTest, SourceAndBoard) {
  const WakeCase &c = GetParam();
  // Both halves are hex: "gpe1A:EF" gives GPE 26 and board 0xEF. The highest GPE is 0x1F, so
  // "gpe20" is 32, one past the end.
  auto wake = ParseWake(c.text);
  if (*c.error != '\0') {
    // The rows hold fragments, so a substring match is used. A text that parsed after all gives
    // "", which contains none of them.
    EXPECT_THAT(ErrorOf(std::move(wake)), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(static_cast<bool>(wake)) << llvm::toString(wake.takeError());
  EXPECT_EQ(wake->Source, c.source);
  // A power button wake has no GPE number to check, so whatever Gpe holds then is left open.
  if (c.source == WakeSource::kGpe) {
    EXPECT_EQ(wake->Gpe, c.gpe);
  }
  // Optionals compare by presence first, so "gpe6:NONE" cannot pass for "gpe6:00": an empty board
  // is not board 0x00.
  EXPECT_EQ(wake->Board, c.board);
}

// clang-format off
const WakeCase kWakeCases[] = {
  {"gpe6:00",     WakeSource::kGpe,         6,    0x00,         ""},
  {"gpe1A:EF",    WakeSource::kGpe,         0x1A, 0xEF,         ""},  // GPE numbers are hex, as ACPI names them
  {"gpe10:10",    WakeSource::kGpe,         0x10, 0x10,         ""},
  {"pwrbtn:none", WakeSource::kPowerButton, 0,    std::nullopt, ""},
  {"gpe6:NONE",   WakeSource::kGpe,         6,    std::nullopt, ""},
  {"gpe20:00",    WakeSource::kGpe,         0,    0,            "wake 'gpe20:00': GPE number 20 is out of range (0x00\u20130x1F)"},
  {"gpe:00",      WakeSource::kGpe,         0,    0,            "GPE number  is not a number"},
  {"gpe6",        WakeSource::kGpe,         0,    0,            "expected SOURCE:BOARD"},
  {"lid:00",      WakeSource::kGpe,         0,    0,            "source must be gpe<N>"},
  {"pwrbtn:1FF",  WakeSource::kGpe,         0,    0,            "wake 'pwrbtn:1FF': board status 1FF is out of range"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Texts, WakeTest, ::testing::ValuesIn(kWakeCases));

TEST(MachineFileTest, ReadsEveryField) {
  auto machine = ParseMachineFile(R"({
    "pm1_evt_base": "0400", "pm1_cnt_base": "0x0404", "gpe0_base": "0x0420",
    "sleep_type_byte": "0C", "board": "EF", "pm1_en": "0x0000", "gpe0_en": "0x00000048",
    "entry_esp": "0030FFD8", "load_address": "00800020", "wakes": ["gpe3:00", "pwrbtn:none"]})");
  ASSERT_TRUE(static_cast<bool>(machine)) << llvm::toString(machine.takeError());
  const MachineConfig &m = machine->Config;
  EXPECT_EQ(m.Pm1EvtBase, 0x400);  // "0400" is hex here too
  EXPECT_EQ(m.Pm1CntBase, 0x404);
  EXPECT_EQ(m.Gpe0Base, 0x420);
  EXPECT_EQ(m.SleepTypeByte, 0x0C);
  EXPECT_EQ(m.BoardStatus, std::optional<std::uint8_t>(0xEF));
  EXPECT_EQ(m.Pm1En, 0x0000);
  EXPECT_EQ(m.Gpe0En, 0x48u);
  EXPECT_EQ(m.EntryEsp, std::optional<std::uint32_t>(0x0030FFD8));
  EXPECT_EQ(machine->LoadAddress, std::optional<std::uint32_t>(0x00800020));
  ASSERT_EQ(machine->Wakes.size(), 2u);
  EXPECT_EQ(machine->Wakes[0].Gpe, 3u);
  EXPECT_EQ(machine->Wakes[1].Source, WakeSource::kPowerButton);
  EXPECT_FALSE(machine->Wakes[1].Board.has_value());
}

TEST(MachineFileTest, KeysLeftOutKeepTheBaseAndNullOrNoneMeansNoBoard) {
  MachineDescription base;
  // None of the texts below has a gpe0_base key, so this value can only reach the result through
  // the base passed as second argument.
  base.Config.Gpe0Base = 0x0840;
  for (const char *text : {R"({"board": null})", R"({"board": "none"})", R"({"board": "NONE"})"}) {
    // Names the text in any failure inside the loop, since the three passes share the same
    // assertions.
    SCOPED_TRACE(text);
    auto machine = ParseMachineFile(text, base);
    ASSERT_TRUE(static_cast<bool>(machine)) << llvm::toString(machine.takeError());
    EXPECT_EQ(machine->Config.Gpe0Base, 0x0840);
    EXPECT_EQ(machine->Config.SleepTypeByte, base.Config.SleepTypeByte);
    EXPECT_FALSE(machine->Config.BoardStatus.has_value());
  }
}

TEST(MachineFileTest, AMachineWrittenAsAFileReadsBackTheSame) {
  // What every JSON report carries for a machine is a machine file.
  MachineDescription machine;
  machine.Config.Pm1EvtBase = 0x0400;
  machine.Config.Gpe0En = 0x48;
  machine.Config.BoardStatus.reset();
  machine.Config.EntryEsp = 0x7FFF0004;
  machine.LoadAddress = 0x10000000;
  machine.Wakes = {*ParseWake("gpe3:00"), *ParseWake("pwrbtn:none")};
  const nlohmann::ordered_json written = MachineFileJson(machine);
  EXPECT_EQ(written["board"], "none");
  EXPECT_EQ(written["entry_esp"], "0x7FFF0004");
  EXPECT_EQ(written["load_address"], "0x10000000");
  EXPECT_EQ(written["gpe0_en"], "0x00000048");
  auto read = ParseMachineFile(written.dump());
  ASSERT_TRUE(static_cast<bool>(read)) << llvm::toString(read.takeError());
  EXPECT_EQ(MachineFileJson(*read), written);
}

// One rejected file. text is a std::string because some rows build theirs at run time, such as
// 10000 opening brackets. name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct BadFile {
  const char *name;
  std::string text;
  const char *error;
};
// Prints the name and not the text, which can be many thousands of characters long.
void PrintTo(const BadFile &c, std::ostream *os) { *os << c.name; }
class BadMachineFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadMachineFileTest, OneLineNamingTheKey) {
  // For the deeply nested row, brackets at bytes 0 to 3 open the four levels allowed, and the one
  // at byte 4 is the fifth, hence "at byte 4". The oversized row is one byte past the limit.
  const std::string error = ErrorOf(ParseMachineFile(GetParam().text));
  EXPECT_THAT(error, HasSubstr(GetParam().error));
  // A substring match would let extra lines through, so the single line is checked separately.
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// clang-format off
const BadFile kBadFiles[] = {
  {"MisspeltKey",   R"({"pm1_evt_bas": "0x800"})",     "unknown key \"pm1_evt_bas\" (did you mean \"pm1_evt_base\"?)"},
  {"MisspeltWakes", R"({"wake": ["gpe6:00"]})",        "unknown key \"wake\" (did you mean \"wakes\"?)"},
  {"UnknownKey",    R"({"colour": "blue"})",           "unknown key \"colour\" (known: pm1_evt_base, pm1_cnt_base, gpe0_base, "
                                                       "sleep_type_byte, board, pm1_en, gpe0_en, entry_esp, load_address, wakes)"},
  {"LoadAddressPast4GiB", R"({"load_address": "0x100000000"})", "load_address: 0x100000000 is out of range"},
  {"JsonNumber",    R"({"gpe0_base": 2080})",          "gpe0_base: write numbers as hex strings such as \"0x820\"; the JSON number 2080 would be read as decimal"},
  {"NotHex",        R"({"pm1_en": "0xZZ"})",           "pm1_en: 0xZZ is not a number"},
  {"OutOfRange",    R"({"pm1_cnt_base": "0x10000"})",  "pm1_cnt_base: 0x10000 is out of range (0x0000\u20130xFFFF)"},
  {"SleepByteWide", R"({"sleep_type_byte": "100"})",   "sleep_type_byte: 100 is out of range (0x00\u20130xFF)"},
  {"BoardBool",     R"({"board": true})",              "board: expected a hex string"},
  {"EntryEspWide",  R"({"entry_esp": "0x100000000"})", "entry_esp: 0x100000000 is out of range (0x00000000\u20130xFFFFFFFF)"},
  {"WakesNotArray", R"({"wakes": "gpe6:00"})",         "wakes: expected an array"},
  {"WakeBad",       R"({"wakes": ["gpe6"]})",          "wakes: wake 'gpe6': expected SOURCE:BOARD"},
  {"NotObject",     R"(["0x800"])",                    "expected one JSON object"},
  {"Truncated",     R"({"pm1_en": "0x01)",             "not valid JSON"},
  {"DeepNesting",   std::string(10000, '[') + std::string(10000, ']'), "nested deeper than 4 levels at byte 4"},
  {"TooBig",        std::string(kMaxMachineFileBytes + 1, ' '), "more than a machine file may hold"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Files, BadMachineFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return std::string(info.param.name); });

// Three block bases and the expected text. The blocks span 4, 2 and 8 bytes, in the order of the
// fields.
struct BlocksCase {
  const char *name;
  std::uint16_t evt, cnt, gpe0;
  const char *error;  // "" when the blocks are apart
};
void PrintTo(const BlocksCase &c, std::ostream *os) { *os << c.name; }
class BlocksTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(BlocksTest, OverlapIsOneLine) {
  const BlocksCase &c = GetParam();
  MachineConfig m;
  m.Pm1EvtBase = c.evt;
  m.Pm1CntBase = c.cnt;
  m.Gpe0Base = c.gpe0;
  // Ranges include their last byte, so one shared byte is an overlap: GPE0 at 0x0801 ends at
  // 0x0808, where the event block starts. Ends can pass 16 bits, as 0xFFFF plus a 2-byte block
  // gives 0x10000. All three bases at 0xFFFF are accepted, but one such base under another block
  // is not.
  llvm::Error err = CheckBlocksApart(m);
  // An llvm::Error is true when it holds a failure, the reverse of Expected.
  const std::string error = err ? llvm::toString(std::move(err)) : "";
  // Compared in full, so just one pair may be reported. With event and GPE0 both at 0x0800 and
  // control at 0x0804, GPE0 covers both other blocks, yet the text names only the event block and
  // GPE0.
  EXPECT_EQ(error, c.error);
}

// clang-format off
const BlocksCase kBlocks[] = {
  {"BackToBack",          0x0800, 0x0804, 0x0808, ""},  // PM1 event is 4 bytes, control 2
  {"Gpe0OverPm1Cnt",      0x0800, 0x0804, 0x0800, "PM1_EVT_BLK 0x0800\u20130x0803 overlaps GPE0_BLK 0x0800\u20130x0807"},
  {"Gpe0EnOverPm1Cnt",    0x0800, 0x0844, 0x0840, "PM1_CNT_BLK 0x0844\u20130x0845 overlaps GPE0_BLK 0x0840\u20130x0847"},
  {"Pm1EnOverPm1Cnt",     0x0802, 0x0804, 0x0820, "PM1_EVT_BLK 0x0802\u20130x0805 overlaps PM1_CNT_BLK 0x0804\u20130x0805"},
  {"Gpe0EndTouchesEvt",   0x0808, 0x0804, 0x0801, "PM1_EVT_BLK 0x0808\u20130x080B overlaps GPE0_BLK 0x0801\u20130x0808"},
  {"TopOfIoSpace",        0xFFFC, 0xFFFA, 0xFFF0, ""},
  {"AllFloating",         0xFFFF, 0xFFFF, 0xFFFF, ""},  // no PM I/O pair: every base reads 0xFFFF
  {"OneFloatingOverAnother", 0xFFFC, 0xFFFF, 0x0800, "PM1_EVT_BLK 0xFFFC\u20130xFFFF overlaps PM1_CNT_BLK 0xFFFF\u20130x10000"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Layouts, BlocksTest, ::testing::ValuesIn(kBlocks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3wake::simulator
