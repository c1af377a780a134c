// s3wake as a user runs it: its tables and timelines, one outcome per
// dispatch on images that break the rules, the one number syntax, machine
// files, its diff, record and check, its JSON, and one clear line and a
// non-zero exit for every bad input.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/Support/SHA256.h>
#include <nlohmann/json.hpp>

#include "emulator/pe_image.h"
#include "pe/pe_file.h"
#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using s3wake::testing::ToolRun;
using SimRun = ToolRun;

// Images and recordings both pass through here. The callers index the result by file offsets, hash
// it and compare its size with the tool's file_bytes, so it has to hold the file's bytes
// unaltered, including zero bytes in the middle.
std::string ReadFile(const fs::path &path) { return s3wake::testing::ReadText(path); }

// `name` is the bare file stem, so "clobbers_ebx" becomes FAULTY_IMAGE_DIR/clobbers_ebx.efi.
// Nothing here checks that the file exists; a wrong stem shows up as the tool's own bad-input exit
// in the test that uses it.
std::string Faulty(const char *name) { return std::string(FAULTY_IMAGE_DIR) + "/" + name + ".efi"; }

// The file offset of an RVA's code, through the PE reader.
std::size_t FileOffsetOf(const s3wake::pe::PeFile &image, std::uint32_t rva) {
  // The length of 1 asks for a single byte of file data at the RVA. An RVA that has no such byte
  // gives an empty optional, because memory and file layout need not match.
  const auto at = image.FileOffsetOf(rva, 1);
  // ADD_FAILURE marks the test failed but does not leave the function, and a fatal ASSERT cannot
  // be used in a function that returns a value. The 0 returned below then makes the caller patch
  // byte 0 of its in-memory copy, in a test that has already failed.
  if (!at) ADD_FAILURE() << "RVA " << rva << " is in no section's file data";
  return at.value_or(0);
}

// Whether an instruction's text has `immediate` as a whole operand.
bool HasImmediate(const std::string &text, const std::string &immediate) {
  // Looks at each occurrence in turn, as an early one may be the front of a longer number. In
  // "$640" the match for "$64" is followed by a hex digit and rejected; in "$64, %eax" it is
  // followed by a comma and accepted. The search resumes one character on, and text without a
  // match ends at npos.
  for (auto at = text.find(immediate); at != std::string::npos; at = text.find(immediate, at + 1)) {
    const std::size_t end = at + immediate.size();
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // have. A match at the very end of the text counts as whole and must be tested first, before
    // text[end] is looked at.
    if (end == text.size() || !std::isxdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

// The shared fixture: it runs the tool, writes input files, makes patched copies of the shipped
// image and splits output into lines. GoogleTest constructs a new fixture object for each test, so
// files written through folder_ belong to one test's own TestFolder object.
class SimulatorTest : public ::testing::Test {
 protected:
  // `args` is appended to the tool's path as one string, with the verb and the global options in
  // whatever order the test wants. No quoting is added here, so a test that needs quotes around an
  // argument has to write them itself.
  SimRun Sim(const std::string &args) { return folder_.Run(std::string(S3WAKE_SIM_PATH) + " " + args); }

  fs::path WriteFile(const std::string &name, const std::string &bytes) { return folder_.Write(name, bytes); }

  // A copy of the shipped image with its first instruction, at the entry
  // RVA the header names, replaced by `opcode`: `ret` (EAX is whatever the
  // caller left) or `int3` (it runs no code of its own).
  fs::path EntryPatchedTo(char opcode, const std::string &name) {
    // The image is loaded only to learn its entry RVA and section layout. The patch goes into a
    // separate copy of the raw file bytes, so the shipped file stays as it is for the other tests.
    auto image = s3wake::LoadPeImage(S3WAKE_IMAGE_PATH);
    // The message is evaluated only when the expectation fails, so takeError runs only when there
    // is an error to take. EXPECT is used since this function returns a value; the check on the
    // next line then leaves with an empty path.
    EXPECT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
    if (!image) return {};
    std::string bytes = ReadFile(S3WAKE_IMAGE_PATH);
    // One byte is overwritten in place and none is inserted, so the file size, the headers and
    // every later offset stay valid. The RVA has to be turned into a file offset first, as `bytes`
    // is the file and not the loaded image.
    bytes[FileOffsetOf((*image)->File, (*image)->EntryRva())] = opcode;
    return WriteFile(name, bytes);
  }
  fs::path EntryPatchedToRet() { return EntryPatchedTo('\xC3', "entry_ret.efi"); }
  fs::path EntryPatchedToTrap() { return EntryPatchedTo('\xCC', "entry_trap.efi"); }

  // A copy whose GPE0_EN value on a re-suspend is 0x41 (GPE 0 and GPE 6)
  // instead of 0x40: the instruction that carries the immediate 0x40 is
  // found by disassembly, and its immediate byte changed.
  fs::path Gpe0EnPatched() {
    auto image = s3wake::LoadPeImage(S3WAKE_IMAGE_PATH);
    EXPECT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
    if (!image) return {};
    std::string bytes = ReadFile(S3WAKE_IMAGE_PATH);
    const auto &rvas = (*image)->InstructionRvas;
    // An instruction's length is the distance to the next RVA in the list, so the loop stops one
    // short of the end and the last instruction is not examined. With fewer than two instructions
    // it does not run at all, and the helper fails below.
    for (std::size_t i = 0; i + 1 < rvas.size(); ++i) {
      const std::string text = s3wake::DisassembleAt(**image, rvas[i]);
      // The disassembler may print the same immediate in decimal or in hex, so both spellings of
      // 0x40 are accepted. Matching the whole operand keeps out longer numbers such as 0x400.
      if (!HasImmediate(text, "$64") && !HasImmediate(text, "$0x40")) continue;
      const std::size_t at = FileOffsetOf((*image)->File, rvas[i]);
      const std::size_t size = rvas[i + 1] - rvas[i];
      // The search starts one byte into the instruction, so a first byte that happens to be 0x40
      // is not taken for the immediate. Patching that byte would change which instruction it is.
      const std::size_t imm = bytes.find('\x40', at + 1);
      // find runs on to the end of the file, so the hit must also lie inside this instruction. For
      // one at offset 0x210 with 5 bytes, 0x211 to 0x214 are accepted, while a hit at 0x215
      // belongs to the next instruction and the loop moves on.
      if (imm == std::string::npos || imm >= at + size) continue;
      // 0x41 is 0x40 with bit 0 added. The first match is the one changed and the function returns
      // at once, so the copy differs from the shipped image in exactly one byte; the tests that
      // expect the same headers and a single differing register write depend on that.
      bytes[imm] = 0x41;
      return WriteFile("gpe0_en_41.efi", bytes);
    }
    // Reached when no instruction qualified. The empty path tells the caller, and the tests that
    // use this helper assert that it is not empty before they build a command line from it.
    ADD_FAILURE() << "no instruction with the immediate 0x40 in the image";
    return {};
  }

  // Every line of a --json run, parsed: each must be one JSON object.
  static std::vector<nlohmann::json> JsonLines(const SimRun &run) {
    // A line that does not parse still gets an element, so the result has as many elements as the
    // output has lines and a test's size check counts lines, good or bad.
    std::vector<nlohmann::json> out;
    for (const std::string &line : Lines(run.out)) {
      // With exceptions off, nlohmann returns a discarded value for malformed text instead of
      // throwing. That value is not an object, so the expectation below fails with the offending
      // line in its message. A valid array or bare number fails in the same way.
      auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
      out.push_back(parsed);
    }
    return out;
  }

  // A machine from a JSON output, written as a machine file.
  fs::path MachineFile(const nlohmann::json &machine) { return WriteFile("machine.json", machine.dump()); }

  // getline drops the newline and yields nothing after the final one: "a\nb\n" gives two lines, an
  // unterminated last line still counts, and empty text gives none. Tests that count stderr lines
  // or recorded machines rely on this.
  static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // rfind with position 0 can match only at the start of the line, so indentation matters.
  // "Outcome:" finds the line a dispatch prints at the margin but not the indented one inside a
  // scenario, and prefixes such as "  breach:" must spell out their spaces.
  static std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &line : Lines(text)) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // This must be declared before dir_: members are initialised in declaration order, and dir_
  // binds a reference to what folder_.Path() returns. In the other order Path() would be called on
  // an object not yet constructed.
  s3wake::testing::TestFolder folder_{"s3wake_sim"};
  const fs::path &dir_ = folder_.Path();
};

// The rows of the access table, as the data sheet has them.
// clang-format off
const char *const kNormalBootRows[] = {
  "1  IoWrite8       8  0x0CD6   0x60        PM I/O index",
  "2  IoRead8        8  0x0CD7   0x00        PM I/O data [0x60] PM1_EVT_BLK 7:0",
  "12  IoRead8        8  0x0CD7   0x08        PM I/O data [0x69] GPE0_BLK 15:8",
  "13  IoRead8        8  0x0805   0x00        PM1_CNT 15:8",
  "14  IoWrite8       8  0x1201   0xFF        board select 1",
  "15  IoWrite8       8  0x1202   0x13        board select 2",
  "16  IoRead8        8  0x1203   0x00        board status",
};
// Access 13 reads the high byte of PM1_CNT, so 0x0C00 shows as 0x0C. Accesses 17 to 20 are the
// writes that make up a re-suspend, and PM1_CNT comes last because it starts the sleep: 0x2C00 is
// the sleep type 0x0C00 with SLP_EN, bit 13, added. Row 16 expects a board that answers 0x00.
const char *const kReSuspendRows[] = {
  "13  IoRead8        8  0x0805   0x0C        PM1_CNT 15:8",
  "16  IoRead8        8  0x1203   0x00        board status",
  "17  IoWrite32     32  0x0820   0xFFFFFFFF  GPE0_STS",
  "18  IoWrite32     32  0x0824   0x00000040  GPE0_EN",
  "19  IoWrite16     16  0x0800   0x8100      PM1_STS",
  "20  IoWrite16     16  0x0804   0x2C00      PM1_CNT",
};
// clang-format on

TEST_F(SimulatorTest, NormalBootShowsSixteenAccessesAndTheBootGoesOn) {
  // Sleep-type byte 0x00 is enough to rule out a re-suspend, whatever the board says. Board 0x00
  // has bit 4 clear, which would re-suspend after a resume from S3, so this pair shows that the
  // sleep type is really looked at.
  const SimRun run = Sim("dispatch --sleep-type-byte 0x00 --board 00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
  for (const char *row : kNormalBootRows) EXPECT_THAT(run.out, HasSubstr(row));
  // Access 17 would be the first write of the re-suspend path. Its absence, together with row 16
  // above, sets the table's length at sixteen.
  EXPECT_THAT(run.out, Not(HasSubstr("  17  ")));
  // Comparing the whole vector checks two things at once: the text of the outcome, and that
  // exactly one such line was printed.
  EXPECT_EQ(LinesStartingWith(run.out, "Outcome:"),
            std::vector<std::string>{"Outcome:      returned 0x00000000 (EFI_SUCCESS); boot continues"});
  EXPECT_THAT(run.out, HasSubstr("Reason:       sleep-type byte 0x00 is not 0x0C (no resume from S3), "
                                 "board 0x00 (bit 4 clear): boot continues\n"));
  EXPECT_THAT(run.out, HasSubstr("Contract:     kept\n"));
  EXPECT_THAT(run.out, ContainsRegex("Instructions: [1-9][0-9]*"));
  EXPECT_THAT(run.out, ContainsRegex("Stack:        [1-9][0-9]* bytes"));
}

TEST_F(SimulatorTest, ReSuspendShowsTheRegistersBeforeAndAfter) {
  // GPE0_EN and PM1_EN as the OS left them are shown, and what the image
  // made of them.
  const SimRun run = Sim("dispatch --sleep-type-byte 0C --board EF --gpe0-en 48 --pm1-en 0");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *row : kReSuspendRows) {
    if (std::strstr(row, "board status") == nullptr) {
      EXPECT_THAT(run.out, HasSubstr(row));
    }
  }
  // A resume from S3: the wake left WAK_STS (PM1_STS bit 15), and the
  // module's 0x8100 clears it.
  EXPECT_THAT(run.out, HasSubstr("Before:  PM1_STS 0x8000  PM1_EN 0x0000  PM1_CNT 0x0C00  "
                                 "GPE0_STS 0x00000000  GPE0_EN 0x00000048\n"));
  EXPECT_THAT(run.out, HasSubstr("After:   PM1_STS 0x0000  PM1_EN 0x0000  PM1_CNT 0x0C00  "
                                 "GPE0_STS 0x00000000  GPE0_EN 0x00000040  (entering S3, as the module left them)\n"));
  EXPECT_THAT(run.out, HasSubstr("Outcome:      returned 0x00000000 (EFI_SUCCESS); re-entered S3\n"));
  EXPECT_THAT(run.out, HasSubstr("Reason:       sleep-type byte 0x0C and board 0xEF (bit 4 clear): re-suspend\n"));
}

TEST_F(SimulatorTest, InfoReadsTheFileAndNamesNoSymbolItWasNotGiven) {
  for (const std::string &image : {std::string(S3WAKE_IMAGE_PATH), std::string(LOW_BASE_IMAGE_PATH)}) {
    const SimRun run = Sim("--image " + image + " info");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("subsystem 11"));
    EXPECT_THAT(run.out, Not(HasSubstr("S3WakeFilterEntry")));
  }
  // Just the leading digits of the entry are checked. It is the base 0x00400000 plus a small RVA,
  // and that RVA may move when the module is built again.
  EXPECT_THAT(Sim(std::string("--image ") + LOW_BASE_IMAGE_PATH + " info").out,
              HasSubstr("base 0x00400000, entry 0x004"));
}

TEST_F(SimulatorTest, AnImageAtLldLinksDefaultBaseRuns) {
  // No sleep-type byte is given, so this also relies on the default being 0x0C: row 13 expects
  // that value and rows 17 to 20 appear only on a re-suspend. The rows are the shipped image's, so
  // the load base must not change the accesses.
  const SimRun run = Sim(std::string("--image ") + LOW_BASE_IMAGE_PATH + " dispatch --board 00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *row : kReSuspendRows) EXPECT_THAT(run.out, HasSubstr(row));
}

// ---- One outcome per dispatch ------------------------------------------------

struct OutcomeCase {
  // Used three times: as the stem of the faulty image's file, as the suffix of the generated
  // test's name, and as the text PrintTo shows. GoogleTest accepts only letters, digits and
  // underscores in such a suffix. "entry_ret" is the exception that names no file.
  const char *name;
  const char *outcome;   // the one Outcome line starts with this
  // A fragment that stderr must hold to show which rule was broken. Its letter case counts: the
  // status is 0xEAEAEAEA in the outcome but 0xeaeaeaea in the breach.
  const char *stderr_has;
};
// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// struct. Without it a failing case would be printed as the raw bytes of three pointers.
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }
class OutcomeTest : public SimulatorTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, OneOutcomeAndTheBreachOnStderr) {
  const OutcomeCase &c = GetParam();
  // entry_ret is built in the test's own folder from the shipped image, while the other cases name
  // ready-made files. A new case that needs patching has to be added to this choice as well as to
  // the table.
  const std::string image = std::string(c.name) == "entry_ret" ? EntryPatchedToRet().string() : Faulty(c.name);
  const SimRun run = Sim("--image " + image + " dispatch --board 00");
  // Exit 1 means that the tool did its work and the image failed. Bad input gives 2 in the tests
  // further down, so a wrong image path cannot pass for a broken contract here.
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const auto outcomes = LinesStartingWith(run.out, "Outcome:");
  // This one is fatal because the next line reads outcomes[0]; with an empty vector that would be
  // out of bounds instead of a readable failure.
  ASSERT_EQ(outcomes.size(), 1u) << run.out;
  EXPECT_THAT(outcomes[0], HasSubstr(c.outcome));
  EXPECT_THAT(run.out, HasSubstr("Contract:     broken\n  breach:     "));
  EXPECT_THAT(run.err, HasSubstr("s3wake: error: dispatch 1 broke the contract: "));
  EXPECT_THAT(run.err, HasSubstr(c.stderr_has));
  for (const std::string &line : Lines(run.err)) EXPECT_EQ(line.rfind("s3wake: error: ", 0), 0u) << line;
  // The expected text itself chooses the branch. "does not return" does not contain "returned", so
  // it takes the extra checks just as "faulted" does, while the cases with a status skip them.
  if (std::strstr(c.outcome, "returned") == nullptr) {
    // A dispatch that never came back neither returned nor let the boot go on.
    EXPECT_THAT(run.out, Not(HasSubstr("boot continues\n")));
    EXPECT_THAT(run.out, Not(HasSubstr("returned 0x")));
    EXPECT_THAT(run.out, Not(HasSubstr("EFI_SUCCESS")));
  }
}

// clang-format off
const OutcomeCase kOutcomes[] = {
  {"never_returns",     "Outcome:      does not return",                                  "does not return"},
  {"writes_global",     "Outcome:      faulted",                                          "wrote"},
  {"returns_not_ready", "Outcome:      returned 0x80000006 (EFI_NOT_READY); boot continues", "EFI_NOT_READY"},
  {"clobbers_ebx",      "Outcome:      returned 0x00000000 (EFI_SUCCESS); boot continues",  "ebx"},
  {"entry_ret",         "Outcome:      returned 0xEAEAEAEA (no EFI_STATUS name); boot continues", "returned 0xEAEAEAEA, not EFI_SUCCESS"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Images, OutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, AFaultShowsWhereAndWhat) {
  const SimRun run = Sim("--image " + Faulty("writes_global") + " dispatch");
  // The instruction at the faulting EIP, disassembled, and the access.
  EXPECT_THAT(run.out, ContainsRegex("Outcome:      faulted\n"));
  // The address is matched by its shape, eight uppercase hex digits, and the instruction by a
  // lowercase mnemonic, so the test holds wherever the faulting store is placed. The parentheses
  // are escaped because the tool prints them.
  EXPECT_THAT(run.out, ContainsRegex("  breach:     wrote .* \\(eip 0x[0-9A-F]{8}: [a-z]+.*; write of .*\\)"));
}

// Running out of instructions is reported as a breach of the contract and not as bad input: exit
// 1, an outcome line and a reason that names the limit.
TEST_F(SimulatorTest, TheInstructionLimitIsTheUsers) {
  // The module needs about 200 instructions: at these limits it has not
  // returned. It runs up to the limit, inside a block too (the entry's
  // first block is longer than 12): the count is the limit.
  for (const unsigned long limit : {1ul, 12ul, 50ul}) {
    // Names the limit in any failure below, since one body runs for three values and the messages
    // would otherwise look alike.
    SCOPED_TRACE(limit);
    const SimRun run = Sim("dispatch --max-instructions " + std::to_string(limit));
    EXPECT_EQ(run.exit_code, 1);
    const std::string within =
        "does not return within " + std::to_string(limit) + (limit == 1 ? " instruction" : " instructions");
    // ElementsAre wants exactly one line, so a second outcome for the same dispatch fails as well.
    // The breach and the instruction count below are held to one line each in the same way.
    EXPECT_THAT(LinesStartingWith(run.out, "Outcome:"), ::testing::ElementsAre("Outcome:      does not return"));
    EXPECT_THAT(LinesStartingWith(run.out, "  breach:"), ::testing::ElementsAre(HasSubstr(within + " (eip 0x")));
    EXPECT_THAT(run.err, HasSubstr(within));
    EXPECT_THAT(LinesStartingWith(run.out, "Instructions:"),
                ::testing::ElementsAre("Instructions: " + std::to_string(limit)));
  }
  // A count of one is said in the singular.
  const SimRun one = Sim("scenario --wake gpe6:00 --max-instructions 1");
  // The scenario prints its counts in a line of its own, where zero takes the plural and one the
  // singular: "0 accesses" beside "1 instruction".
  EXPECT_THAT(one.out, HasSubstr("  Dispatch 1: 0 accesses, 1 instruction, 4 bytes of stack\n"));
}

// ---- Wake cycles as a timeline -----------------------------------------------

TEST_F(SimulatorTest, ScenarioTimelineFromS0ToTheBootGoingOn) {
  // The boards are chosen by bit 4: 0x00 and 0xEF have it clear and send the machine back to S3,
  // and 0x10 has it set and lets the boot go on. The fourth wake then meets a machine that is
  // already awake and must be reported as impossible, not dispatched.
  const SimRun run = Sim("scenario --wake gpe6:00 --wake gpe6:EF --wake gpe6:10 --wake gpe6:00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> timeline;
  for (std::string line : Lines(run.out)) {
    // Drops the indentation so that one list of prefixes serves for nested and outer lines. On a
    // blank line find_first_not_of gives npos, and erasing that many characters simply leaves the
    // line empty.
    line.erase(0, line.find_first_not_of(' '));
    for (const char *prefix : {"S0:", "The OS enters S3", "S3:", "Wake ", "Outcome:", "Back in S3",
                               "The boot goes on", "Final:"}) {
      if (line.rfind(prefix, 0) == 0) timeline.push_back(line);
    }
  }
  // The whole list is compared, so order and count matter as well as text. In the final state
  // GPE0_STS still holds 0x00000040, bit 6 for GPE 6, and PM1_STS 0x8000: a dispatch that lets the
  // boot go on makes none of the status-clearing writes.
  EXPECT_EQ(timeline, (std::vector<std::string>{
      "S0:      PM1_STS 0x0000  PM1_EN 0x0100  PM1_CNT 0x0000  GPE0_STS 0x00000000  GPE0_EN 0x00000040",
      "The OS enters S3: PM1_CNT <- 0x2C00.",
      "S3:      PM1_STS 0x0000  PM1_EN 0x0100  PM1_CNT 0x0C00  GPE0_STS 0x00000000  GPE0_EN 0x00000040  (in S3)",
      "Wake 1: GPE 0x06 wakes the machine; board answers 0x00.",
      "Outcome:  returned 0x00000000 (EFI_SUCCESS); re-entered S3",
      "Back in S3 after wake 1.",
      "Wake 2: GPE 0x06 wakes the machine; board answers 0xEF.",
      "Outcome:  returned 0x00000000 (EFI_SUCCESS); re-entered S3",
      "Back in S3 after wake 2.",
      "Wake 3: GPE 0x06 wakes the machine; board answers 0x10.",
      "Outcome:  returned 0x00000000 (EFI_SUCCESS); boot continues",
      "The boot goes on after wake 3.",
      "Wake 4: GPE 0x06 — cannot happen: the machine is awake (the boot went on after wake 3).",
      "Final:   PM1_STS 0x8000  PM1_EN 0x0100  PM1_CNT 0x0C00  GPE0_STS 0x00000040  GPE0_EN 0x00000040",
  }));
  EXPECT_THAT(run.out, HasSubstr("Wake 1: GPE 0x06 wakes the machine; board answers 0x00.\n"
                                 "         PM1_STS 0x8000  PM1_EN 0x0100  PM1_CNT 0x0C00  GPE0_STS 0x00000040  "
                                 "GPE0_EN 0x00000040\n"));
  EXPECT_THAT(run.out, HasSubstr("  Reason:   sleep-type byte 0x0C and board 0x10 (bit 4 set): boot continues\n"));
  // Without --accesses a scenario prints counts and no table. IoWrite8 serves as the marker
  // because every table begins with such an access, on either path.
  EXPECT_THAT(run.out, Not(HasSubstr("IoWrite8")));

  // The whole access table of each dispatch on request.
  const SimRun tables = Sim("scenario --accesses --wake gpe6:00");
  ASSERT_EQ(tables.exit_code, 0) << tables.err;
  for (const char *row : kReSuspendRows) EXPECT_THAT(tables.out, HasSubstr(row));
}

TEST_F(SimulatorTest, ScenarioStopsAtADispatchThatDoesNotReturn) {
  const SimRun run = Sim("--image " + Faulty("never_returns") + " scenario --wake gpe6:00 --wake gpe6:00");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("  Outcome:  does not return\n"));
  EXPECT_THAT(run.out, HasSubstr("    breach: does not return within 10000 instructions"));
  EXPECT_THAT(run.out, HasSubstr("The scenario stops: dispatch 1 does not return.\n"));
  EXPECT_THAT(run.out, HasSubstr("Wake 2: GPE 0x06 — not run: the dispatch after wake 1 did not return.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("boot")));
  EXPECT_THAT(run.err, HasSubstr("s3wake: error: dispatch 1 broke the contract: does not return"));
}

TEST_F(SimulatorTest, ScenarioShowsWhyAWakeSleepsOn) {
  // The OS armed GPE 3 too; the module leaves GPE 6 alone enabled.
  const SimRun run = Sim("scenario --gpe0-en 0x48 --pm1-en 0 --wake gpe3:00 --wake gpe3:00 --wake pwrbtn:FF --wake gpe6:FF");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Wake 1: GPE 0x03 wakes the machine; board answers 0x00.\n"
                                 "         PM1_STS 0x8000  PM1_EN 0x0000  PM1_CNT 0x0C00  GPE0_STS 0x00000008"));
  EXPECT_THAT(run.out, HasSubstr("Wake 2: GPE 0x03 — not enabled (GPE0_EN 0x00000040 has bit 3 clear); the machine sleeps on.\n"
                                 "         PM1_STS 0x0000  PM1_EN 0x0000  PM1_CNT 0x0C00  GPE0_STS 0x00000008"));
  // PWRBTN_EN is clear, and the press wakes the machine all the same.
  EXPECT_THAT(run.out, HasSubstr("Wake 3: power button wakes the machine; board answers 0xFF.\n"
                                 "         PM1_STS 0x8100  PM1_EN 0x0000  PM1_CNT 0x0C00  GPE0_STS 0x00000008"));
  EXPECT_THAT(run.out, HasSubstr("The boot goes on after wake 3."));
  EXPECT_THAT(run.out, HasSubstr("Wake 4: GPE 0x06 — cannot happen: the machine is awake (the boot went on after wake 3)."));
}

TEST_F(SimulatorTest, ThePowerButtonWakesWhateverPwrBtnEnHolds) {
  const SimRun run = Sim("scenario --wake pwrbtn:00 --pm1-en 0");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Wake 1: power button wakes the machine; board answers 0x00.\n"
                                 "         PM1_STS 0x8100  PM1_EN 0x0000"));
  EXPECT_THAT(run.out, Not(HasSubstr("sleeps on")));
}

TEST_F(SimulatorTest, ScenarioJsonCarriesTheTimelineAndTheFinalState) {
  const SimRun run = Sim("--json scenario --wake gpe6:00 --wake gpe6:none --wake pwrbtn:00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json t = nlohmann::json::parse(run.out);
  EXPECT_EQ(t["schema"], "urn:s3wake:scenario:5");
  EXPECT_EQ(t["machine"]["wakes"], (std::vector<std::string>{"gpe6:00", "gpe6:none", "pwrbtn:00"}));
  EXPECT_EQ(t["enter_s3"]["pm1_cnt_write"], "0x2C00");
  ASSERT_EQ(t["timeline"].size(), 3u) << run.out;
  const auto &first = t["timeline"][0]["dispatch"];
  EXPECT_EQ(first["afterwards"], "re_entered_s3");
  EXPECT_EQ(first["end"], "returned");
  EXPECT_EQ(first["status"], "0x00000000");
  EXPECT_EQ(first["access_count"], 20);
  // SLP_EN reads back 0: the type stays.
  EXPECT_EQ(first["after"]["pm1_cnt"], "0x0C00");
  EXPECT_EQ(first["after"]["in_s3"], true);
  EXPECT_EQ(first["rule"]["re_suspend"], true);
  EXPECT_EQ(first["rule"]["sleep_type_byte"], "0x0C");
  const auto &second = t["timeline"][1];
  EXPECT_EQ(second["board"], "none");
  EXPECT_EQ(second["dispatch"]["afterwards"], "boot_continues");
  EXPECT_EQ(second["dispatch"]["contract"]["verdict"], "holds");
  EXPECT_THAT(second["dispatch"]["contract"]["breaches"], IsEmpty());
  EXPECT_EQ(t["timeline"][2]["what"], "awake");
  EXPECT_EQ(t["timeline"][2]["dispatch"], nullptr);
  EXPECT_EQ(t["final"]["ends_in_s3"], false);
  EXPECT_EQ(t["final"]["dispatch_count"], 2);
  EXPECT_EQ(t["final"]["registers"]["pm1_sts"], "0x8000");
  // With --accesses the whole table, in the JSON as in the table.
  const nlohmann::json whole = nlohmann::json::parse(Sim("--json scenario --accesses --wake gpe6:00").out);
  EXPECT_EQ(whole["timeline"][0]["dispatch"]["accesses"].size(), 20u);
  EXPECT_EQ(whole["timeline"][0]["dispatch"]["accesses"][19]["register"], "PM1_CNT");
}

// ---- One number syntax, machine files ----------------------------------------

TEST_F(SimulatorTest, EveryValueIsHex) {
  const SimRun run = Sim("dispatch --pm1-evt-base 0400 --pm1-cnt-base 404 --gpe0-base 0x420 "
                         "--sleep-type-byte 10 --board 10 --entry-esp 30FFF8");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Machine: PM1_EVT_BLK 0x0400, PM1_CNT_BLK 0x0404, GPE0_BLK 0x0420, "
                                 "sleep-type byte 0x10, board 0x10, PM1_EN 0x0100, GPE0_EN 0x00000040, "
                                 "entry esp 0x0030FFF8\n"));
}

// A user reads a verb's help for what works after it: the options every
// verb takes are there too. `s3wake help VERB` is the same page.
TEST_F(SimulatorTest, EachVerbsHelpListsTheGlobalOptionsAndHelpVerbShowsIt) {
  const SimRun top = Sim("--help");
  ASSERT_EQ(top.exit_code, 0);
  EXPECT_THAT(top.out, HasSubstr("s3wake help VERB, or s3wake VERB --help, shows a verb's options."));
  EXPECT_EQ(Sim("help").out, top.out);
  EXPECT_EQ(Sim("help").exit_code, 0);
  for (const char *verb : {"info", "dispatch", "scenario", "diff", "record", "check", "ffs", "place", "insert", "fv",
                           "qemu-trace"}) {
    SCOPED_TRACE(verb);
    const SimRun help = Sim(std::string(verb) + " --help");
    ASSERT_EQ(help.exit_code, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage: s3wake ") + verb));
    EXPECT_THAT(help.out, HasSubstr("\n  --image TEXT"));
    EXPECT_THAT(help.out, HasSubstr("\n  --json "));
    EXPECT_THAT(help.out, HasSubstr("the report as one JSON object instead of tables"));
    EXPECT_THAT(help.out, Not(HasSubstr("s3wake help VERB")));
    // `help VERB` is the same page, after --json too.
    for (const char *before : {"", "--json "}) {
      const SimRun asked = Sim(std::string(before) + "help " + verb);
      EXPECT_EQ(asked.exit_code, 0) << before << asked.err;
      EXPECT_EQ(asked.out, help.out) << before;
      EXPECT_THAT(asked.err, IsEmpty());
    }
  }
  // And they do work after the verb.
  const SimRun after = Sim(std::string("info --json --image ") + S3WAKE_IMAGE_PATH);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(JsonLines(after).size(), 1u);
}

TEST_F(SimulatorTest, HelpStatesTheNumberRule) {
  // The rule is looked for on the top page and on two verbs' pages, since someone who opens one
  // verb's help may not see the others.
  for (const char *args : {"--help", "dispatch --help", "diff --help"}) {
    const SimRun run = Sim(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("hex, with or without 0x"));
    EXPECT_THAT(run.out, HasSubstr("never octal"));
  }
}

// "none" is a word, not a number: any case, on every path a board takes.
TEST_F(SimulatorTest, NoBoardIsNoneInAnyCase) {
  const SimRun lower = Sim("dispatch --board none");
  ASSERT_EQ(lower.exit_code, 0) << lower.err;
  EXPECT_THAT(lower.out, HasSubstr(", board none, "));
  for (const char *given : {"NONE", "None"}) {
    SCOPED_TRACE(given);
    const SimRun run = Sim(std::string("dispatch --board ") + given);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The full output is compared with that of the lower-case run, so the tool must print its own
    // spelling of the word and not echo what was typed. The machine-file run below is held to the
    // same text.
    EXPECT_EQ(run.out, lower.out);
    const fs::path machine = WriteFile("m.json", std::string(R"({"board": ")") + given + "\"}");
    const SimRun file = Sim("dispatch --machine " + machine.string());
    ASSERT_EQ(file.exit_code, 0) << file.err;
    EXPECT_EQ(file.out, lower.out);
  }
  // The third way in: here the board is the part of the wake after the colon. With no answer from
  // the board the boot goes on, so one wake ends with the machine running.
  const SimRun wake = Sim("scenario --wake gpe6:NONE");
  ASSERT_EQ(wake.exit_code, 0) << wake.err;
  EXPECT_THAT(wake.out, HasSubstr("Wake 1: GPE 0x06 wakes the machine; board answers nothing.\n"));
  EXPECT_THAT(wake.out, HasSubstr("The machine is running after 1 dispatch.\n"));
}

TEST_F(SimulatorTest, MachineFileWithCommandLineOverrides) {
  // Values are strings and follow the command line's number rule, so "EF" and "0x48" can stand
  // side by side. One file serves both verbs: dispatch accepts it although it has wakes, and
  // scenario takes those wakes from it.
  const fs::path machine = WriteFile("board.json", R"({
    "pm1_evt_base": "0x0400", "pm1_cnt_base": "0x0404", "gpe0_base": "0x0420",
    "sleep_type_byte": "0x0C", "board": "EF", "gpe0_en": "0x48",
    "wakes": ["gpe3:00", "gpe6:10"]})");
  const SimRun from_file = Sim("dispatch --machine " + machine.string());
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_THAT(from_file.out, HasSubstr("Machine: PM1_EVT_BLK 0x0400, PM1_CNT_BLK 0x0404, GPE0_BLK 0x0420, sleep-type byte 0x0C, board 0xEF"));
  EXPECT_THAT(from_file.out, HasSubstr("re-entered S3"));

  // An option replaces its own value and leaves the rest of the file in force. Board 0x10 has bit
  // 4 set, so the outcome turns from a re-suspend into a boot, while the sleep-type byte is still
  // the file's 0x0C.
  const SimRun overridden = Sim("dispatch --machine " + machine.string() + " --board 10 --gpe0-base 0x0440");
  ASSERT_EQ(overridden.exit_code, 0) << overridden.err;
  EXPECT_THAT(overridden.out, HasSubstr("GPE0_BLK 0x0440, sleep-type byte 0x0C, board 0x10"));
  EXPECT_THAT(overridden.out, HasSubstr("boot continues"));

  const SimRun scenario = Sim("scenario --machine " + machine.string());
  ASSERT_EQ(scenario.exit_code, 0) << scenario.err;
  // gpe0_en 0x48 has bit 3 set, so the GPE 3 wake gets through. Its board 0x00 re-suspends and the
  // second wake's 0x10 does not. Each wake brings its own board status, and the file's "EF" is not
  // what decides here.
  EXPECT_THAT(scenario.out, HasSubstr("Wake 1: GPE 0x03 wakes the machine"));
  EXPECT_THAT(scenario.out, HasSubstr("The boot goes on after wake 2."));
}

// ---- diff ----------------------------------------------------------------------

TEST_F(SimulatorTest, DiffTellsHeadersApartFromBehaviour) {
  // The module linked relocatable: it behaves the same at its base, and the
  // file breaks the contract's header, section and directory rules.
  const SimRun run = Sim(std::string("diff ") + S3WAKE_IMAGE_PATH + " " + WRONG_IMAGE_DIR +
                         "/relocation_directory.efi");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("Headers and layout: differ in "));
  EXPECT_THAT(run.out, HasSubstr("  PE header: first image holds (machine 0x014C (IA-32)"));
  EXPECT_THAT(run.out, HasSubstr("second image fails (characteristics 0x0102: relocations not stripped"));
  EXPECT_THAT(run.out, HasSubstr("  directories: first image holds (16 directory entries, all empty"));
  EXPECT_THAT(run.out, HasSubstr("second image fails (base relocation directory at RVA"));
  EXPECT_THAT(run.out, HasSubstr("second image fails (2 sections, not one"));
  EXPECT_THAT(run.out, HasSubstr("Behaviour: the images agree on all 71576 dispatches compared.\n"));
  EXPECT_THAT(run.out, HasSubstr("\nThe images differ.\n"));
  EXPECT_THAT(run.err, HasSubstr("s3wake: error: the images differ"));
}

TEST_F(SimulatorTest, DiffGroupsTheDifferingInputs) {
  const fs::path patched = Gpe0EnPatched();
  ASSERT_FALSE(patched.empty());
  const SimRun run = Sim(std::string("diff ") + S3WAKE_IMAGE_PATH + " " + patched.string() + " --max-reports 1");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("Headers and layout: the same.\n"));
  EXPECT_THAT(run.out, HasSubstr("  access #18: the first image makes IoWrite32  0x0824 <- 0x00000040, the second "
                                 "IoWrite32  0x0824 <- 0x00000041\n"));
  // Only the re-suspend path writes GPE0_EN: sleep-type byte 0x0C with bit 4
  // clear, and the corner machines that re-suspend.
  EXPECT_THAT(run.out, ContainsRegex("Behaviour: the images differ on [0-9]+ of 71576 dispatches compared \\(first 1 "
                                     "shown\\)\\.\n"));
  EXPECT_THAT(run.out, HasSubstr("Differing inputs:\n  sleep-type byte 0x0C \u00d7 board statuses with bit 4 clear: all 128 cases\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("sleep-type bytes other than 0x0C")));
  EXPECT_THAT(run.out, Not(HasSubstr("bit 4 set")));
  // A PM1_CNT_BLK at 0xFFFF reads its sleep-type byte past I/O space: no resume.
  EXPECT_THAT(run.out, ContainsRegex("  corner bases of PM1_CNT_BLK \\(0x0000, 0x00FF, 0xFF00, 0xFFFB, 0xFFFC\\): [0-9]+ of "
                                     "240 cases\n"));
}

TEST_F(SimulatorTest, DiffCallsTheEntryAtEightStacksAndTheMachineReplaysWithItsEsp) {
  // `addl $20, %esp` after the PM1_CNT write made `orl $20, %esp` (bit 3 of
  // the byte at file offset 0x2EB): the same esp at the emulator's own entry
  // stack, where bits 2 and 4 of it are clear at that point.
  std::string bytes = ReadFile(S3WAKE_IMAGE_PATH);
  ASSERT_EQ(bytes.substr(0x2EA, 3), std::string("\x83\xC4\x14", 3)) << "the shipped build moved";
  bytes[0x2EB] = static_cast<char>(bytes[0x2EB] ^ 0x08);
  const fs::path flipped = WriteFile("orl_after_pm1_cnt.efi", bytes);

  const SimRun run = Sim(std::string("diff ") + S3WAKE_IMAGE_PATH + " " + flipped.string());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("Headers and layout: the same.\n"));
  // Six of the eight stacks have bit 2 or 4 set there; at each, the 36
  // decisive machines that re-suspend.
  EXPECT_THAT(run.out, HasSubstr("Behaviour: the images differ on 216 of 71576 dispatches compared (first 5 shown).\n"));
  EXPECT_THAT(run.out, HasSubstr("Differing inputs:\n  the decisive machines at entry esp 0x0030FFF0: 36 of 760 cases\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("sleep-type byte 0x0C \u00d7")));
  EXPECT_THAT(run.out, Not(HasSubstr("corner bases of")));
  EXPECT_THAT(run.out, Not(HasSubstr("entry esp 0x0030FFF4:")));

  const SimRun json = Sim(std::string("--json diff --first ") + S3WAKE_IMAGE_PATH + " " + flipped.string());
  const auto report = JsonLines(json).front();
  EXPECT_EQ(report["schema"], "urn:s3wake:diff:5");
  const auto shown = report["behaviour"]["differing_dispatches"];
  ASSERT_EQ(shown.size(), 1u) << json.out;
  EXPECT_EQ(shown[0]["machine"]["entry_esp"], "0x0030FFF0");
  EXPECT_EQ(report["behaviour"]["groups"][0]["group"]["sweep"], "entry_stack");
  EXPECT_EQ(report["behaviour"]["groups"][0]["group"]["entry_esp"], "0x0030FFF0");
  // The machine as a file runs the dispatch at that esp, and it breaks there.
  const SimRun replay = Sim("--json dispatch " + flipped.string() + " --machine " + MachineFile(shown[0]["machine"]).string());
  EXPECT_EQ(replay.exit_code, 1) << replay.err;
  const auto dispatch = JsonLines(replay).front()["dispatch"];
  EXPECT_EQ(dispatch["machine"]["entry_esp"], "0x0030FFF0");
  EXPECT_EQ(dispatch["end"], "faulted");
  // At the emulator's own esp the same machine keeps the contract.
  nlohmann::json own = shown[0]["machine"];
  own.erase("entry_esp");
  const SimRun at_own = Sim("--json dispatch " + flipped.string() + " --machine " + MachineFile(own).string());
  EXPECT_EQ(at_own.exit_code, 0) << at_own.err;
  EXPECT_EQ(JsonLines(at_own).front()["dispatch"]["machine"]["entry_esp"], "0x0030FFF4");
}

TEST_F(SimulatorTest, DiffFirstStopsAtOnceOnAnImageThatLoops) {
  const SimRun run = Sim(std::string("diff --first ") + S3WAKE_IMAGE_PATH + " " + Faulty("never_returns") +
                         " --pm1-evt-base 0400 --pm1-cnt-base 0404 --gpe0-base 0420");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("Differ: PM1_EVT_BLK 0x0400, PM1_CNT_BLK 0x0404, GPE0_BLK 0x0420, sleep-type byte "
                                 "0x00, board 0x00"));
  EXPECT_THAT(run.out, HasSubstr("  second image: does not return; does not return within 10000 instructions"));
  EXPECT_THAT(run.out, HasSubstr("stopped at the first difference, dispatch 1 of 71576"));
  EXPECT_EQ(LinesStartingWith(run.out, "Differ:").size(), 1u);
  // stderr is not a terminal here: no progress line, only the verdict.
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
}

// Comparing the accesses and the status would call these two images equal. The diff must therefore
// compare the breaches as well, and say for each image which register it left wrong.
TEST_F(SimulatorTest, DiffNamesAContractBreachWithTheSameAccesses) {
  // Both faulty images make the same one access and return EFI_SUCCESS;
  // one pops its own arguments, the other leaves ebx changed.
  const SimRun run = Sim("diff --first " + Faulty("callee_pops") + " " + Faulty("clobbers_ebx"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("  breaches: the first image returned with esp"));
  EXPECT_THAT(run.out, HasSubstr("the second returned with ebx 0x12345678"));
  EXPECT_THAT(run.out, HasSubstr("  first image:  returned 0x00000000 (EFI_SUCCESS); boot continues; returned with esp"));
  EXPECT_THAT(run.out, HasSubstr("  second image: returned 0x00000000 (EFI_SUCCESS); boot continues; returned with ebx"));
}

// ---- check IMAGE: the image contract -----------------------------------------

TEST_F(SimulatorTest, CheckPassesTheShippedImageAndFailsAWrongOne) {
  // The arguments name no machine: check runs its own set of dispatches, and a good image has to
  // pass every property, with nothing on stderr.
  const SimRun good = Sim(std::string("check ") + S3WAKE_IMAGE_PATH);
  ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_THAT(good.err, IsEmpty());
  const auto lines = Lines(good.out);
  // front() and back() on an empty vector are undefined, so an empty report has to stop the test
  // here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string("Image:  ") + S3WAKE_IMAGE_PATH);
  // The report is an Image line, one line per property and a closing verdict. The bounds skip the
  // first and the last, so each line between must be a PASS; one marked FAIL or "----" fails the
  // test and is shown.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("PASS  ", 0), 0u) << lines[i];
  EXPECT_THAT(lines.back(), HasSubstr("keeps the image contract."));
  EXPECT_THAT(good.out, HasSubstr("PASS  other load addresses: "));

  // Reaches a table by absolute address: right at its base, wrong anywhere else.
  const std::string wrong = std::string(WRONG_IMAGE_DIR) + "/absolute_table.efi";
  // Running the image at its own base would not reveal this mistake, which is why check also moves
  // it elsewhere. The expectations below ask for both: behaviour passes and the other load
  // addresses fail.
  const SimRun bad = Sim("check " + wrong);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.out, HasSubstr("PASS  behaviour: "));
  EXPECT_THAT(bad.out, HasSubstr("FAIL  other load addresses: "));
  EXPECT_THAT(bad.out, HasSubstr("breaks the image contract."));
  EXPECT_THAT(bad.err, HasSubstr("s3wake: error: " + wrong + ": other load addresses: "));
  for (const std::string &line : Lines(bad.err)) EXPECT_EQ(line.rfind("s3wake: error: ", 0), 0u) << line;
}

// ---- record, check --against ------------------------------------------------

TEST_F(SimulatorTest, CheckOfAFileThatIsNoImageFailsItsHeaderAndIsBadInput) {
  // The magic is read as a little-endian 16-bit value, so the first two letters "no", bytes 0x6E
  // 0x6F, are reported as 0x6F6E. The same reading turns "MZ" into 0x5A4D.
  const std::string text = WriteFile("text.efi", "not an image at all\n").string();
  const SimRun run = Sim("check " + text);
  // A file that is no image counts as bad input, hence 2 and not 1. Unlike the bad-input cases
  // below, check still prints its report on stdout, with the properties it could not try marked as
  // not run: 1 failed and 8 skipped make the 9.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.out, HasSubstr("FAIL  PE header: e_magic at 0x0: 0x6F6E, not 0x5A4D (\"MZ\"): not a PE image\n"));
  EXPECT_THAT(run.out, HasSubstr("----  behaviour: not run: the headers do not hold (see PE header)\n"));
  EXPECT_THAT(run.out, HasSubstr("1 of 9 properties fail (PE header), 8 not run: " + text + " breaks the image contract."));
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{"s3wake: error: " + text +
                                                     ": e_magic at 0x0: 0x6F6E, not 0x5A4D (\"MZ\"): not a PE image"});
}

TEST_F(SimulatorTest, ASectionNameOfRawBytesIsShownEscaped) {
  // Control bytes, a terminal escape and bytes that are no UTF-8, in the
  // section's name: the report shows each as \xNN and the image still keeps
  // the contract.
  auto image = s3wake::pe::LoadPeFile(S3WAKE_IMAGE_PATH);
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  // The offset came from the PE reader, and the change is made in a separate copy of the bytes. As
  // the name is no part of what the processor runs, the image has to pass everything it passed
  // before.
  std::string bytes = ReadFile(S3WAKE_IMAGE_PATH);
  // The replacement is exactly the 8 bytes of a section name field: 0xFF, 0xFE, 0x01, 0x1B, then
  // "[2J" and a backslash. No terminating zero is left, so the tool must stop at the field's
  // width. The explicit length keeps the file size unchanged.
  bytes.replace(image->OffsetOf(s3wake::pe::Field::kSectionName, 0), 8, "\xFF\xFE\x01\x1B[2J\\", 8);
  const SimRun run = Sim("check " + WriteFile("named.efi", bytes).string());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Printable characters stay as they are, except the backslash, which becomes \x5C. Without that,
  // a name holding the text \xFF could not be told from one holding the byte.
  EXPECT_THAT(run.out, HasSubstr("PASS  sections: one section: \\xFF\\xFE\\x01\\x1B[2J\\x5C (code, read, execute"));
  // Checks the entire report and not just the section line. It works with a signed char too: bytes
  // from 0x80 up are then negative and fail the lower bound. The cast prints a failing byte as a
  // number, so the test's own log stays readable.
  for (const char c : run.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

// No image is named, so this checks the tool's default image. A change in the module's accesses or
// results on a recorded machine fails here until the recording is made again.
TEST_F(SimulatorTest, TheBuiltImageMatchesTheShippedRecording) {
  const SimRun run = Sim(std::string("check --against ") + RECORDED_TRACE_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("The image matches all 760 recorded dispatches."));
}

TEST_F(SimulatorTest, RecordThenCheckFindsTheFirstDifferencePerMachine) {
  // The round trip: record the default image, compare the file with the shipped recording, then
  // check a patched image against the new file.
  const fs::path recording = dir_ / "trace.jsonl";
  const SimRun record = Sim("record -o " + recording.string());
  ASSERT_EQ(record.exit_code, 0) << record.err;
  EXPECT_THAT(record.out, HasSubstr("Recorded 760 dispatches"));
  // One line states what was recorded and 760 lines follow, one per dispatch. Because of that
  // first line, the line numbers in check's messages run one ahead of the dispatch count.
  EXPECT_EQ(Lines(ReadFile(recording)).size(), 761u) << "what was recorded, then a line per machine";
  // A byte-for-byte comparison, so a recording must not hold anything that varies from run to run.
  // It also pins the format: changing a key, the tool's name or the image means that the shipped
  // file has to be recorded anew.
  EXPECT_EQ(ReadFile(recording), ReadFile(RECORDED_TRACE_PATH)) << "the shipped recording is today's";

  const fs::path patched = Gpe0EnPatched();
  ASSERT_FALSE(patched.empty());
  const SimRun check = Sim("check " + patched.string() + " --against " + recording.string() + " --max-reports 100");
  EXPECT_EQ(check.exit_code, 1);
  // Line 7 is sleep-type byte 0x0C with board 0x00: a re-suspend.
  EXPECT_THAT(check.out, HasSubstr("Line 7 (bases 0x0800/0x0804/0x0820, sleep-type byte 0x0C, board 0x00): "
                                   "access #18: recorded makes IoWrite32  0x0824 <- 0x00000040, this image "
                                   "IoWrite32  0x0824 <- 0x00000041\n"));
  EXPECT_THAT(check.out, Not(HasSubstr("Line 2 ")));  // a cold boot: no GPE0_EN write
  EXPECT_THAT(check.out, ContainsRegex("The image differs from [0-9]+ of 760 recorded dispatches"));
  EXPECT_THAT(check.err, HasSubstr("s3wake: error: the image differs from"));
}

TEST_F(SimulatorTest, RecordLeavesNoHalfWrittenFile) {
  // The output's folder does not exist. The tool must report that as bad input and must not create
  // the folder, so a mistyped path leaves nothing behind.
  const SimRun run = Sim("record -o " + (dir_ / "missing" / "trace.jsonl").string());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_empty(dir_) || !fs::exists(dir_ / "trace.jsonl"));
}

// ---- Bad input: one line, exit 2 ----------------------------------------------

struct BadInput {
  // The suffix of the generated test's name, so it must be unique within the table and made of
  // letters and digits.
  const char *name;
  // A std::string and not a pointer, because several rows join image paths from the build to their
  // options. It may hold tokens such as @TEXT, which the test swaps for the paths of files it
  // writes.
  std::string args;
  // A fragment of the one error line. Where a message names a file, the fragment keeps just the
  // end of the path, as the folder in front is made by the test run.
  const char *message;
};
void PrintTo(const BadInput &value, std::ostream *os) { *os << value.name; }

// A recording's first line from before the seal, and the rest of a
// dispatch line after its machine.
constexpr const char *kUnsealedFirstLine =
    R"({"schema": "urn:s3wake:recording:3", "image": {"path": "S3WakeFilterPei.efi", "sha256": "00", "file_bytes": 768}, "tool": "s3wake 1.0.0"})";
constexpr const char *kReturnedLine =
    R"("end": "returned", "status": "0x00000000", "afterwards": "boot_continues", "accesses": [], "breaches": []})";

// A separate fixture, so that these cases run under their own suite name and the plain tests of
// SimulatorTest are not repeated for every row.
class SimulatorBadInputTest : public SimulatorTest,
                              public ::testing::WithParamInterface<BadInput> {};

TEST_P(SimulatorBadInputTest, OneLineErrorAndExit2) {
  std::string args = GetParam().args;
  // Files the cases refer to, made fresh in the test's folder.
  const std::string image = ReadFile(S3WAKE_IMAGE_PATH);
  std::string recording = ReadFile(RECORDED_TRACE_PATH);
  const std::vector<std::string> recorded = Lines(recording);
  std::string broken_recording;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    broken_recording += (i == 2 ? R"({"machine": {}, "end": "returned", "status": "0x00000000", "afterwards": "boot_continues", "accesses": 7, "breaches": []})"
                                : recorded[i]) + "\n";
  }
  for (const auto &[token, bytes] :
       {std::pair<std::string, std::string>{"@TRUNCATED", image.substr(0, 300)},
        {"@TEXT", "not an image at all\n"},
        {"@EMPTY", ""},
        {"@TYPO", R"({"pm1_evt_bas": "0x0800"})"},
        {"@OVERLAP", R"({"gpe0_base": "0x0800"})"},
        {"@OLDREC", recording.substr(recording.find('\n') + 1)},
        // What an s3wake before the versioned vocabulary wrote: accesses as text.
        {"@FIRSTFORMAT", R"({"recording": {"image": "S3WakeFilterPei.efi", "sha256": "00", "bytes": 768, "tool": "s3wake 1.0.0"}})"
                         "\n"
                         R"({"machine": {}, "end": "returned", "status": "0x00000000", "outcome": "boot continues", "trace": ["IoWrite8 0x0CD6 0x60"], "faults": []})"
                         "\n"},
        {"@BROKENREC", broken_recording},
        // Cut short, as `head` leaves it; a line given twice; a value edited.
        {"@CUTREC", [&] {
           std::string cut;
           for (std::size_t i = 0; i < 100; ++i) cut += recorded[i] + "\n";
           return cut;
         }()},
        {"@REPEATEDREC", recording + recorded[5] + "\n"},
        {"@EDITEDREC", [&] {
           std::string edited = recording;
           const std::size_t at = edited.find("\"value\":\"0x60\"", edited.find('\n'));
           edited.replace(at, 14, "\"value\":\"0x70\"");
           return edited;
         }()},
        // A recorded machine held to a machine file's bounds, whose text
        // it would be: nested too deep, and too big.
        {"@NESTEDREC", std::string(kUnsealedFirstLine) + "\n" + R"({"machine": {"wakes": [[[[]]]]}, )" + kReturnedLine + "\n"},
        // A machine file's key a recording's machines do not take.
        {"@MOVEDREC", std::string(kUnsealedFirstLine) + "\n" + R"({"machine": {"load_address": "0x10000000"}, )" +
                          kReturnedLine + "\n"},
        {"@BIGREC", std::string(kUnsealedFirstLine) + "\n" + R"({"machine": {"pm1_en": ")" + std::string(70000, '0') +
                        R"("}, )" + kReturnedLine + "\n"},
        {"@ESPTABLES", R"({"entry_esp": "0x00100FF0"})"},
        {"@ESP", R"({"entry_esp": "0x0030FFF0"})"},
        {"@LOADHIGH", R"({"load_address": "0xFFFFFF00"})"},
        {"@LOAD", R"({"load_address": "0x10000000"})"}}) {
    const auto at = args.find(token);
    if (at != std::string::npos) args.replace(at, token.size(), WriteFile(token.substr(1), bytes).string());
  }
  const SimRun run = Sim(args);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("s3wake: error: "));
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
}

// clang-format off
const BadInput kBadInputs[] = {
  {"MissingFile",     "--image /nonexistent/x.efi info",              "/nonexistent/x.efi: no such file"},
  {"Directory",       "info /",                                       "/: is a directory"},
  {"ImageTwice",      std::string("info --image ") + S3WAKE_IMAGE_PATH + " @TEXT", "the image is given twice"},
  {"TwoImages",       "info @TEXT @EMPTY",                            "one image, not 2"},
  {"TruncatedImage",  "--image @TRUNCATED info",                      "past the end of the file (0x12C bytes)"},
  {"TextFile",        "--image @TEXT dispatch",                       "e_magic at 0x0: 0x6F6E, not 0x5A4D (\"MZ\"): not a PE image"},
  {"EmptyFile",       "--image @EMPTY dispatch",                      "shorter than a DOS header (64 bytes): not a PE image"},
  {"Pe32PlusImage",   std::string("--image ") + PE32PLUS_IMAGE_PATH + " info", "not an IA-32 PE32 image"},
  {"BaseTooLarge",    "dispatch --pm1-evt-base 0x10000",              "--pm1-evt-base: 0x10000 is out of range (0x0000\u20130xFFFF)"},
  {"BaseNotANumber",  "dispatch --pm1-evt-base 0xZZ",                 "--pm1-evt-base: 0xZZ is not a number"},
  {"NegativeBase",    "dispatch --gpe0-base -1",                      "--gpe0-base"},
  {"SleepByteTooLarge", "dispatch --sleep-type-byte 100",             "--sleep-type-byte: 100 is out of range (0x00\u20130xFF)"},
  {"BoardNotHex",     "dispatch --board zz",                          "--board: zz is not a number"},
  {"BoardTooLarge",   "dispatch --board 0x100",                       "--board: 0x100 is out of range"},
  {"GpeEnTooWide",    "dispatch --gpe0-en 100000000",                 "--gpe0-en: 100000000 is out of range (0x00000000\u20130xFFFFFFFF)"},
  {"BlocksOverlap",   "dispatch --gpe0-base 0x0804",                  "PM1_CNT_BLK 0x0804\u20130x0805 overlaps GPE0_BLK 0x0804\u20130x080B"},
  {"UnknownOption",   "dispatch --bogus",                             "dispatch: unknown option --bogus"},
  {"MisspeltOption",  "dispatch --pm1-evt-bse 400",                   "dispatch: unknown option --pm1-evt-bse (did you mean --pm1-evt-base?)"},
  {"OtherVerbsOption", std::string("diff ") + S3WAKE_IMAGE_PATH + " " + S3WAKE_IMAGE_PATH + " --sleep-type-byte 0C",
                      "diff: unknown option --sleep-type-byte (dispatch takes it, not diff)"},
  {"OthersOption",    std::string("diff ") + S3WAKE_IMAGE_PATH + " " + S3WAKE_IMAGE_PATH + " --vcd w.vcd",
                      "diff: unknown option --vcd (dispatch, scenario, qemu-trace take it, not diff)"},
  {"NoInstructions",  "dispatch --max-instructions 0",                "--max-instructions: 0 is out of range (1\u2013100000000)"},
  {"OptionWithoutValue", "dispatch --board",                          "dispatch: --board needs a value"},
  {"OptionGivenTwice", "dispatch --board 00 --board 10",              "dispatch: --board is given 2 times; it takes one value, given once"},
  {"OutputGivenTwice", "record -o a.jsonl -o b.jsonl",                "record: --output is given 2 times; it takes one value, given once"},
  {"UnknownVerb",     "bogus",                                        "unknown verb 'bogus'"},
  {"MisspeltVerb",    "dispach",                                      "unknown verb 'dispach' (did you mean dispatch?)"},
  {"HelpOfAMisspeltVerb", "help dispach",                             "help: unknown verb 'dispach' (did you mean dispatch?)"},
  {"HelpOfTwoVerbs",  "help dispatch diff",                           "help takes one verb; 2 given (dispatch, diff)"},
  {"NoSubcommand",    "",                                             "no verb given"},
  {"BadWake",         "scenario --wake gpe6",                         "wake 'gpe6'"},
  {"GpeOutOfRange",   "scenario --wake gpe20:00",                     "GPE number 20 is out of range (0x00\u20130x1F)"},
  {"WakeBoardBad",    "scenario --wake pwrbtn:1FF",                   "wake 'pwrbtn:1FF': board status"},
  {"NoWakes",         "scenario",                                     "no wakes"},
  {"DiffOneImage",    "diff only-one.efi",                            "diff takes two images, FIRST SECOND; 1 given (only-one.efi)"},
  {"DiffThreeImages", "diff a.efi b.efi c.efi",                       "diff takes two images, FIRST SECOND; 3 given"},
  {"MaxReportsHex",   std::string("diff --max-reports 0x10 ") + S3WAKE_IMAGE_PATH + " " + S3WAKE_IMAGE_PATH, "--max-reports: 0x10 is not a count"},
  {"MachineTypo",     "dispatch --machine @TYPO",                     "unknown key \"pm1_evt_bas\" (did you mean \"pm1_evt_base\"?)"},
  {"MachineOverlap",  "dispatch --machine @OVERLAP",                  "PM1_EVT_BLK 0x0800\u20130x0803 overlaps GPE0_BLK 0x0800\u20130x0807"},
  {"MachineMissing",  "dispatch --machine /nonexistent/m.json",       "--machine /nonexistent/m.json: no such file"},
  {"RecordingBroken", "check --against @BROKENREC",                   "BROKENREC:3: accesses: expected an array"},
  {"RecordedMachineNested", "check --against @NESTEDREC",             "NESTEDREC:2: machine: nested deeper than 4 levels at byte 12"},
  {"RecordedMachineTooBig", "check --against @BIGREC",                "BIGREC:2: machine: 70013 bytes is more than a machine file may hold (65536 bytes)"},
  {"RecordedMachineMoved", "check --against @MOVEDREC",              "MOVEDREC:2: machine: load_address: a recording's dispatches ran at the image's base"},
  {"RecordingMissing","check --against /nonexistent/r.jsonl",         "/nonexistent/r.jsonl: no such file"},
  {"RecordingIsADirectory", "check --against /tmp",                   "/tmp: is a directory"},
  {"RecordingNotJsonLines", "check --against @TEXT",                  "TEXT: not JSON Lines at line 1"},
  {"RecordingOldForm", "check --against @OLDREC",                     "OLDREC:1: not a recording this s3wake reads: its first line has no \"schema\""},
  {"RecordingFirstFormat", "check --against @FIRSTFORMAT",            "FIRSTFORMAT:1: not a recording this s3wake reads: a recording in the first format: its first line has no \"schema\", and its dispatches keep their accesses as text and their faults as prose; record the image again with this s3wake"},
  {"RecordingCutShort", "check --against @CUTREC",                    "CUTREC: not the whole recording: its first line says 760 dispatches, the file holds 99"},
  {"RecordingWithALineTwice", "check --against @REPEATEDREC",         "REPEATEDREC: not the whole recording: its first line says 760 dispatches, the file holds 761"},
  {"RecordingEdited", "check --against @EDITEDREC",                   "EDITEDREC: edited: its dispatch lines' SHA-256 is "},
  {"MapMissing",      "check --map /nonexistent/m.map",               "/nonexistent/m.map: no such file"},
  {"MapIsADirectory", "check --map /tmp",                             "/tmp: is a directory"},
  {"MapWithAgainst",  std::string("check --against ") + RECORDED_TRACE_PATH + " --map m.map",
                      "check: --map names the entry point for the image contract's check; --against holds the image to a recording"},
  {"MaxReportsWithoutAgainst", "check --max-reports 3",               "check: --max-reports counts the machines that differ from a recording: it needs --against"},
  {"RecordToNoFolder", "record -o /nonexistent/dir/x.jsonl",          "/nonexistent/dir/x.jsonl: cannot write: the folder /nonexistent/dir: no such file"},
  {"VcdOverTheImage", std::string("dispatch --vcd ") + S3WAKE_IMAGE_PATH, "the output is the input"},
  {"LimitNotACount",  "dispatch --max-instructions 0x100",            "--max-instructions: 0x100 is not a count"},
  // The entry's esp: 4-byte aligned, the caller's frame on nothing else.
  {"EspUnaligned",    "dispatch --entry-esp 0x0030FFF2",              "entry esp 0x0030FFF2 is not 4-byte aligned"},
  {"EspOnTheTables",  "dispatch --entry-esp 0x00100FF0",              "entry esp 0x00100FF0 puts the caller's frame on the PEI tables (0x00100000-0x00100FFF)"},
  {"EspOnTheImage",   "dispatch --entry-esp 0xFFFC0100",              "entry esp 0xFFFC0100 puts the caller's frame on the image (0xFFFC0000-0xFFFC0FFF)"},
  {"EspOnTheStubs",   "scenario --wake gpe6:00 --entry-esp 0x00200004", "puts the caller's frame on the service and PPI stubs"},
  {"EspPast4GiB",     "dispatch --entry-esp 0xFFFFFFF8",              "at entry esp 0xFFFFFFF8 the caller's frame runs past 4 GiB"},
  {"EspTooWide",      "dispatch --entry-esp 0x100000000",             "--entry-esp: 0x100000000 is out of range"},
  {"EspInAMachineFile", "dispatch --machine @ESPTABLES",              "entry esp 0x00100FF0 puts the caller's frame on the PEI tables"},
  {"DiffTakesNoEsp",  std::string("diff --machine @ESP ") + S3WAKE_IMAGE_PATH + " " + S3WAKE_IMAGE_PATH,
                      "entry_esp: this verb runs at entry stacks of its own; give the machine to dispatch or scenario"},
  {"RecordTakesNoEsp", "record -o r.jsonl --machine @ESP",            "entry_esp: this verb runs at entry stacks of its own"},
  // The load address: the whole image below 4 GiB; a machine file's only
  // for the verb that takes the option.
  {"LoadPast4GiB",    "dispatch --load-address 0xFFFFFF00",           "at load address 0xFFFFFF00 the image (0x300 bytes) runs past 4 GiB"},
  {"LoadTooWide",     "dispatch --load-address 0x100000000",          "--load-address: 0x100000000 is out of range"},
  {"LoadInAMachineFile", "dispatch --machine @LOADHIGH",              "at load address 0xFFFFFF00 the image (0x300 bytes) runs past 4 GiB"},
  {"ScenarioTakesNoLoad", "scenario --wake gpe6:00 --machine @LOAD",  "load_address: this verb runs the image at its base; give the machine to dispatch"},
  {"ScenarioHasNoLoadOption", "scenario --wake gpe6:00 --load-address 10000000", "scenario: unknown option --load-address"},
  {"DiffHasNoEspOption", std::string("diff ") + S3WAKE_IMAGE_PATH + " " + S3WAKE_IMAGE_PATH + " --entry-esp 0030FFF0",
                      "diff: unknown option --entry-esp (dispatch, scenario take it, not diff)"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Inputs, SimulatorBadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });


// ---- One image argument for every verb ------------------------------------------

TEST_F(SimulatorTest, EveryVerbTakesItsImageAsAnArgumentOrWithImage) {
  const std::string image = S3WAKE_IMAGE_PATH;
  // Each entry is a verb with the options it needs, so the image can be appended after them or put
  // in front with --image. Board 0x10 lets the boot go on.
  for (const std::string &verb : {std::string("info"), std::string("dispatch --board 10"),
                                  std::string("scenario --wake gpe6:10")}) {
    SCOPED_TRACE(verb);
    const SimRun positional = Sim(verb + " " + image);
    const SimRun option = Sim("--image " + image + " " + verb);
    ASSERT_EQ(positional.exit_code, 0) << positional.err;
    // The whole output has to be equal, including the line that names the image, so the way the
    // path was given must leave no trace.
    EXPECT_EQ(positional.out, option.out);
    EXPECT_THAT(positional.out, HasSubstr("Image:  " + image));
  }
  // record is tried apart from the others because it also needs an output file, which goes into
  // the test's own folder.
  const SimRun record = Sim("record " + image + " -o " + (dir_ / "r.jsonl").string());
  ASSERT_EQ(record.exit_code, 0) << record.err;
  EXPECT_THAT(record.out, HasSubstr("dispatches of " + image));
}

// ---- JSON from every verb, and its machine runs again ------------------------------

TEST_F(SimulatorTest, EveryVerbSpeaksJsonOnRequest) {
  const std::string recording = (dir_ / "r.jsonl").string();
  for (const std::string &args :
       {std::string("info"), std::string("dispatch"), std::string("scenario --wake gpe6:10"),
        std::string("record -o ") + recording, std::string("check --against ") + RECORDED_TRACE_PATH,
        std::string("diff --first ") + S3WAKE_IMAGE_PATH + " " + Faulty("never_returns")}) {
    SCOPED_TRACE(args);
    // The exit code is deliberately not checked: the diff in the list finds a difference and exits
    // with 1, and it still has to print its one JSON object.
    const SimRun run = Sim("--json " + args);
    // One object a run, naming its schema.
    const std::vector<nlohmann::json> objects = JsonLines(run);
    ASSERT_EQ(objects.size(), 1u) << run.out;
    EXPECT_EQ(objects[0]["schema"].get<std::string>().rfind("urn:s3wake:", 0), 0u) << run.out;
  }
}

// The keys and spellings of a printed machine are those a machine file takes, so any dispatch in
// any output can be repeated by saving that object. Renaming a key on one side alone breaks this
// test.
TEST_F(SimulatorTest, AMachineFromAnyJsonOutputRunsAgainWithMachine) {
  // dispatch: the machine of the dispatch, as given.
  const SimRun dispatch = Sim("--json dispatch --pm1-evt-base 0400 --pm1-cnt-base 0404 --gpe0-base 0420 "
                              "--sleep-type-byte 0C --board none --gpe0-en 48 --pm1-en 0");
  ASSERT_EQ(dispatch.exit_code, 0) << dispatch.err;
  // Copied out, since the vector that JsonLines returns is gone at the end of the statement; a
  // reference would dangle. The same goes for the other values taken from front() below.
  const nlohmann::json first = JsonLines(dispatch).front()["dispatch"];
  EXPECT_EQ(first["machine"]["board"], "none");
  EXPECT_EQ(first["machine"]["pm1_evt_base"], "0x0400");
  const SimRun again = Sim("--json dispatch --machine " + MachineFile(first["machine"]).string());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Compares the complete dispatch: machine, registers, accesses and contract. A value that the
  // machine file dropped and a default replaced would show up here, which is why the run above
  // uses values unlike the defaults, such as GPE0_EN 0x48.
  EXPECT_EQ(JsonLines(again).front()["dispatch"], first);

  // scenario: the machine with its wakes gives the same timeline.
  const SimRun scenario = Sim("--json scenario --gpe0-base 0440 --wake gpe6:00 --wake pwrbtn:10");
  ASSERT_EQ(scenario.exit_code, 0) << scenario.err;
  const auto timeline = JsonLines(scenario).front();
  const SimRun replayed = Sim("--json scenario --machine " + MachineFile(timeline["machine"]).string());
  // The raw text is compared this time, so the JSON must not mention that a machine file was used.
  // MachineFile writes the same file name each time, so a machine has to be run before the next
  // one is written.
  EXPECT_EQ(replayed.out, scenario.out);

  // diff and check --against: a differing machine, run again, shows the difference.
  const fs::path patched = Gpe0EnPatched();
  ASSERT_FALSE(patched.empty());
  const SimRun diff = Sim("--json diff --first " + std::string(S3WAKE_IMAGE_PATH) + " " + patched.string());
  const auto shown = JsonLines(diff).front()["behaviour"]["differing_dispatches"];
  ASSERT_EQ(shown.size(), 1u) << diff.out;
  EXPECT_EQ(shown[0]["disagreement"]["field"], "access");
  // The disagreement counts accesses from 1, as the tables do. The checks on the accesses array
  // further down use index 17 for this same access 18.
  EXPECT_EQ(shown[0]["disagreement"]["access"], 18);
  EXPECT_EQ(shown[0]["disagreement"]["values"][1]["value"], "0x00000041");
  const SimRun differing = Sim("--json dispatch " + patched.string() + " --machine " +
                               MachineFile(shown[0]["machine"]).string());
  // The patched image exits with 0 here: writing 0x41 differs from the shipped image but breaks no
  // rule of the contract for a single dispatch. The difference shows just in the value.
  ASSERT_EQ(differing.exit_code, 0) << differing.err;
  EXPECT_EQ(JsonLines(differing).front()["dispatch"]["accesses"][17]["value"], "0x00000041");
  const SimRun against = Sim("--json check " + patched.string() + " --against " + RECORDED_TRACE_PATH);
  const auto differences = JsonLines(against).front()["differences"];
  ASSERT_GE(differences.size(), 1u) << against.out;
  // The machine comes from a difference found in the patched image but runs on the default one, so
  // the recorded value 0x00000040 must appear. That shows the saved machine leads to the write in
  // question on both images.
  const SimRun recorded_machine = Sim("--json dispatch --machine " + MachineFile(differences[0]["machine"]).string());
  ASSERT_EQ(recorded_machine.exit_code, 0) << recorded_machine.err;
  EXPECT_EQ(JsonLines(recorded_machine).front()["dispatch"]["accesses"][17]["value"], "0x00000040");
}

// ---- Fault sites and properties that tell the truth ------------------------------

TEST_F(SimulatorTest, ATrapAtTheEntryIsShownOnceAtTheTrap) {
  const fs::path trap = EntryPatchedToTrap();
  const SimRun run = Sim("dispatch " + trap.string());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(LinesStartingWith(run.out, "Outcome:"), std::vector<std::string>{"Outcome:      faulted"});
  EXPECT_EQ(LinesStartingWith(run.out, "  breach:"),
            std::vector<std::string>{"  breach:     raised interrupt 3 (eip 0xFFFC0200: int3)"});
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{
                                "s3wake: error: dispatch 1 broke the contract: raised interrupt 3 (eip 0xFFFC0200: int3)"});
  // The eip once, in the site: the fault itself names none.
  EXPECT_EQ(run.out.find("eip"), run.out.rfind("eip")) << run.out;

  const SimRun check = Sim("check " + trap.string());
  EXPECT_EQ(check.exit_code, 1);
  // The proof's machine first, then the sample's.
  EXPECT_THAT(check.out, HasSubstr("FAIL  PEIM contract: disproved: instructions (forbidden instruction) on bases "));
  EXPECT_THAT(check.out, HasSubstr("; 6080 of 6080 dispatches break it; first: bases 0x4410/0x5524/0x6638, "
                                   "sleep-type byte 0x00, board 0x00: raised interrupt 3 (eip 0xFFFC0200: int3)\n"));
  EXPECT_THAT(check.out, HasSubstr("----  stack bound: not run: none of the 6080 dispatches returned\n"));
  EXPECT_THAT(check.out, HasSubstr("----  other load addresses: not run: none of the 66256 dispatches at the base "
                                   "returned\n"));
  // Not marked relocation-free, the header holds only when the image runs
  // the same elsewhere, which nothing shows here.
  EXPECT_THAT(check.out, HasSubstr("----  PE header: characteristics 0x0102: relocations not stripped, and its code "
                                   "is not shown to run the same at other load addresses"));
  EXPECT_THAT(check.out, HasSubstr("2 of 9 properties fail (behaviour, PEIM contract), 3 not run: "));
  EXPECT_THAT(check.out, Not(HasSubstr("PASS  stack bound")));
}

TEST_F(SimulatorTest, CheckShowsABehaviourDifferenceOnOneLine) {
  const fs::path patched = Gpe0EnPatched();
  ASSERT_FALSE(patched.empty());
  const SimRun run = Sim("check " + patched.string());
  EXPECT_EQ(run.exit_code, 1);
  const auto behaviour = LinesStartingWith(run.out, "FAIL  behaviour: ");
  ASSERT_EQ(behaviour.size(), 1u) << run.out;
  // The proof's machine, at bases of the solver's choosing, then the sample's.
  EXPECT_THAT(behaviour[0], ContainsRegex("^FAIL  behaviour: disproved: accesses \\(access sequence\\) on bases "
                                          "0x[0-9A-F]{4}/0x[0-9A-F]{4}/0x[0-9A-F]{4}, sleep-type byte 0x0C, board "
                                          "0x[0-9A-F]{2}: access #18: the image makes IoWrite32  0x[0-9A-F]{4} <- "
                                          "0x00000041, the data sheet IoWrite32  0x[0-9A-F]{4} <- 0x00000040; "));
  EXPECT_THAT(behaviour[0], ContainsRegex("[0-9]+ of 6080 dispatches differ from the data sheet; first: bases "
                                          "0x4410/0x5524/0x6638, sleep-type byte 0x0C, board 0x00: access #18: the "
                                          "image makes IoWrite32  0x663C <- 0x00000041, the data sheet IoWrite32  "
                                          "0x663C <- 0x00000040"));
  // Each failing property once on stderr, in the same one line.
  EXPECT_THAT(run.err, HasSubstr("s3wake: error: " + patched.string() + ": behaviour: disproved: accesses"));
  for (const std::string &line : Lines(run.err)) EXPECT_LT(line.size(), 400u) << line;
}

// ---- The timeline shows its machine ------------------------------------------------

TEST_F(SimulatorTest, ScenarioShowsTheMachinesBases) {
  const fs::path machine = WriteFile("board.json", R"({"pm1_evt_base": "0x0400", "pm1_cnt_base": "0x0404",
    "gpe0_base": "0x0420", "gpe0_en": "0x48", "board": "none", "wakes": ["gpe6:00"]})");
  const SimRun run = Sim("scenario --machine " + machine.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.out, "Machine:"),
            std::vector<std::string>{"Machine: PM1_EVT_BLK 0x0400, PM1_CNT_BLK 0x0404, GPE0_BLK 0x0420, PM1_EN 0x0100, "
                                     "GPE0_EN 0x00000048, wakes gpe6:00 (each dispatch reads the sleep-type byte its "
                                     "wake left and the board its wake gives)"});
}

TEST_F(SimulatorTest, EveryVerbThatDispatchesHasTheOneInstructionLimitAndShowsIt) {
  // One default for every verb: each says it in --help and stops a looping
  // image there; --max-instructions moves it for each the same way.
  const std::string never = std::string(FAULTY_IMAGE_DIR) + "/never_returns.efi";
  const std::string verbs[] = {"dispatch " + never, "scenario --wake gpe6:00 " + never,
                               "diff --first " + std::string(S3WAKE_IMAGE_PATH) + " " + never, "check " + never};
  for (const std::string &verb : verbs) {
    SCOPED_TRACE(verb);
    const std::string name = verb.substr(0, verb.find(' '));
    EXPECT_THAT(Sim(name + " --help").out,
                HasSubstr("instructions a dispatch may run before it does not return, a count [10000]"));
    const SimRun run = Sim(verb);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("does not return within 10000 instructions"));
    const SimRun moved = Sim(verb + " --max-instructions 500");
    EXPECT_THAT(moved.out, HasSubstr("does not return within 500 instructions"));
  }
}

TEST_F(SimulatorTest, CheckAndPlaceHoldAnImageToOneRuleAtAnotherAddress) {
  // It needs its base only when the board answers 0x5A, which no decisive
  // machine gives: both verbs run the one rule, on the same machines.
  const std::string fixture = Faulty("needs_its_base_on_one_board");
  const SimRun check = Sim("check " + fixture);
  EXPECT_EQ(check.exit_code, 1);
  const std::vector<std::string> line = LinesStartingWith(check.out, "FAIL  other load addresses:");
  ASSERT_EQ(line.size(), 1u) << check.out;
  EXPECT_THAT(line[0], HasSubstr("256 of 66256 dispatches differ"));
  EXPECT_THAT(line[0], HasSubstr("sleep-type byte 0x00, board 0x5A: access #3"));
  const SimRun place = Sim("place " + fixture + " --base 10000000 --output " + (dir_ / "placed.efi").string());
  EXPECT_EQ(place.exit_code, 1) << place.err;
  EXPECT_THAT(place.err, HasSubstr("it does not run there as at 0xFFFC0000 (bases 0x4410/0x5524/0x6638, sleep-type "
                                   "byte 0x00, board 0x5A): access #3"));
  EXPECT_FALSE(fs::exists(dir_ / "placed.efi"));

  // The module: the same machines, the same count, both hold.
  const SimRun module_check = Sim("check");
  EXPECT_THAT(module_check.out, HasSubstr("PASS  other load addresses: at 0x10000000: all 66256 dispatches the same"));
  const SimRun module_place = Sim("place --base 10000000 --output " + (dir_ / "module.efi").string());
  EXPECT_EQ(module_place.exit_code, 0) << module_place.err;
  EXPECT_THAT(module_place.out, HasSubstr("identical under emulation on 66256 dispatches"));
}

TEST_F(SimulatorTest, AnRtcWakeLeavesRtcStsForTheModuleToLeaveAlone) {
  // RTC_EN (PM1_EN bit 10) set: the alarm wakes the machine with RTC_STS
  // (bit 10) and WAK_STS (bit 15); the module's 0x8100 clears only WAK_STS
  // and PWRBTN_STS, so RTC_STS is still set as it enters S3, as the test
  // bed's reading shows after its RTC wakes.
  const SimRun run = Sim("scenario --pm1-en 0500 --wake rtc:00 --wake rtc:10");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Wake 1: RTC alarm wakes the machine; board answers 0x00.\n"
                                 "         PM1_STS 0x8400  PM1_EN 0x0500"));
  EXPECT_THAT(run.out, HasSubstr("  After:    PM1_STS 0x0400  PM1_EN 0x0500  PM1_CNT 0x0C00  GPE0_STS 0x00000000  "
                                 "GPE0_EN 0x00000040  (entering S3, as the module left them)\n"));
  EXPECT_THAT(run.out, HasSubstr("The boot goes on after wake 2."));
  const SimRun held = Sim("scenario --pm1-en 0100 --wake rtc:00");
  EXPECT_THAT(held.out, HasSubstr("Wake 1: RTC alarm \u2014 not enabled (PM1_EN 0x0100 has RTC_EN (bit 10) clear); "
                                  "the machine sleeps on."));
}

TEST_F(SimulatorTest, AScenariosHeaderStatesOnlyWhatRan) {
  // The file's sleep-type byte and board are not what the dispatches read:
  // the wake leaves SLP_TYP 3 (0x0C), and each wake gives its own board.
  const fs::path machine = WriteFile("cold.json", R"({"sleep_type_byte": "0x00", "board": "0x00",
    "wakes": ["gpe6:00", "pwrbtn:10"]})");
  const SimRun run = Sim("scenario --machine " + machine.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> header = LinesStartingWith(run.out, "Machine:");
  ASSERT_EQ(header.size(), 1u);
  EXPECT_THAT(header[0], Not(HasSubstr("sleep-type byte 0x00")));
  EXPECT_THAT(header[0], Not(HasSubstr("board 0x00")));
  EXPECT_THAT(run.out, HasSubstr("Reason:   sleep-type byte 0x0C and board 0x00 (bit 4 clear): re-suspend"));
  EXPECT_THAT(run.out, HasSubstr("Reason:   sleep-type byte 0x0C and board 0x10 (bit 4 set): boot continues"));
}

TEST_F(SimulatorTest, DispatchAndScenarioStartAResumeFromOneModel) {
  // A resume from S3 (SLP_TYP 3) has WAK_STS set in PM1_STS, whether the
  // wake was signalled (scenario) or the machine was described (dispatch).
  const SimRun scenario = Sim("--json scenario --wake pwrbtn:00");
  const SimRun dispatch = Sim("--json dispatch --board 00");
  ASSERT_EQ(scenario.exit_code, 0) << scenario.err;
  ASSERT_EQ(dispatch.exit_code, 0) << dispatch.err;
  const nlohmann::json woke = nlohmann::json::parse(scenario.out)["timeline"][0]["at_wake"];
  const nlohmann::json described = nlohmann::json::parse(dispatch.out)["dispatch"]["before"];
  EXPECT_EQ(described["pm1_sts"], "0x8000");
  EXPECT_EQ(woke["pm1_sts"], "0x8100") << "WAK_STS and the power button's PWRBTN_STS";
  EXPECT_EQ(described["pm1_cnt"], woke["pm1_cnt"]);
  // A cold boot (SLP_TYP 0) has no wake behind it.
  const SimRun cold = Sim("--json dispatch --sleep-type-byte 00");
  ASSERT_EQ(cold.exit_code, 0) << cold.err;
  EXPECT_EQ(nlohmann::json::parse(cold.out)["dispatch"]["before"]["pm1_sts"], "0x0000");
}

// ---- Recordings name the image they were made from ---------------------------------

TEST_F(SimulatorTest, ARecordingNamesItsImageAndCheckSaysWhenAnotherIsChecked) {
  const fs::path recording = dir_ / "trace.jsonl";
  ASSERT_EQ(Sim("record -o " + recording.string()).exit_code, 0);
  const std::string image = ReadFile(S3WAKE_IMAGE_PATH);
  const std::string sha256 = llvm::toHex(
      llvm::SHA256::hash(llvm::ArrayRef<std::uint8_t>(reinterpret_cast<const std::uint8_t *>(image.data()), image.size())),
      /*LowerCase=*/true);
  const std::string text = ReadFile(recording);
  const std::string lines = text.substr(text.find('\n') + 1);
  const std::string lines_sha256 = llvm::toHex(
      llvm::SHA256::hash(llvm::ArrayRef<std::uint8_t>(reinterpret_cast<const std::uint8_t *>(lines.data()), lines.size())),
      /*LowerCase=*/true);
  const auto first = nlohmann::json::parse(Lines(text).front());
  EXPECT_EQ(first, (nlohmann::json{{"schema", "urn:s3wake:recording:5"},
                                   {"image", {{"path", "S3WakeFilterPei.efi"}, {"sha256", sha256}, {"file_bytes", image.size()}}},
                                   {"tool", "s3wake 1.0.0"},
                                   {"dispatch_count", 760},
                                   {"dispatches_sha256", lines_sha256}}));

  const SimRun same = Sim("check --against " + recording.string());
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_THAT(same.out, HasSubstr(": this very image\n"));
  // Version 4, sealed the same way, lacked only a breach kind: it reads as
  // sealed still, and its seal is held to its lines.
  {
    nlohmann::ordered_json header = nlohmann::ordered_json::parse(Lines(text).front());
    header["schema"] = "urn:s3wake:recording:4";
    const std::string sealed = header.dump() + "\n" + lines;
    const SimRun v4 = Sim("check --against " + WriteFile("v4.jsonl", sealed).string());
    EXPECT_EQ(v4.exit_code, 0) << v4.err;
    EXPECT_THAT(v4.out, HasSubstr(": this very image\n"));
    EXPECT_THAT(v4.out, Not(HasSubstr("not sealed")));
    const std::string cut = sealed.substr(0, sealed.rfind('\n', sealed.size() - 2) + 1);
    EXPECT_EQ(Sim("check --against " + WriteFile("v4_cut.jsonl", cut).string()).exit_code, 2)
        << "a version 4 recording cut short is refused by its seal";
  }
  // A recording of version 3 or 2, before the seal, whose lines have this
  // shape, still reads, and the report says it cannot be told whole, even
  // cut short; a version this s3wake does not know is refused by name.
  for (const auto &[version, exit_code] : {std::pair<const char *, int>{"3", 0}, {"2", 0}, {"9", 2}}) {
    nlohmann::ordered_json header = nlohmann::ordered_json::parse(Lines(text).front());
    header["schema"] = std::string("urn:s3wake:recording:") + version;
    if (version != std::string("9")) {
      header.erase("dispatch_count");
      header.erase("dispatches_sha256");
    }
    std::string cut = header.dump() + "\n";
    for (std::size_t i = 1; i <= 99; ++i) cut += Lines(text)[i] + "\n";
    const SimRun older = Sim("check --against " + WriteFile("v.jsonl", cut).string());
    EXPECT_EQ(older.exit_code, exit_code) << version << ": " << older.err;
    if (exit_code != 0) {
      EXPECT_THAT(older.err, HasSubstr("its schema is \"urn:s3wake:recording:9\", not urn:s3wake:recording:5"));
    } else {
      EXPECT_THAT(older.out, HasSubstr(std::string(": this very image; not sealed: urn:s3wake:recording:") + version +
                                       " states no count or digest of its lines, so one cut short or edited is not "
                                       "told from a whole one\n"));
      EXPECT_THAT(older.out, HasSubstr("The image matches all 99 recorded dispatches."));
    }
  }
  const fs::path patched = Gpe0EnPatched();
  ASSERT_FALSE(patched.empty());
  const SimRun other = Sim("check " + patched.string() + " --against " + recording.string());
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.out, HasSubstr("Recording: " + recording.string() + ", of S3WakeFilterPei.efi (SHA-256 " + sha256 +
                                   ", 0x300 bytes) by s3wake 1.0.0: another image than this one\n"));
  EXPECT_THAT(other.out, HasSubstr("Image:     " + patched.string() + ", SHA-256 "));
}

// "-" is standard input for every input, and is read once: the image a
// verb reads twice is the same bytes; it stands for one input only.
TEST_F(SimulatorTest, DashIsStandardInputForEveryInput) {
  const std::string image = S3WAKE_IMAGE_PATH;
  const std::string map = image.substr(0, image.rfind('.')) + ".map";
  const std::string machine = WriteFile("machine.json", R"({"pm1_evt_base": "0x0400", "board": "0x10"})").string();
  const struct {
    std::string Args, Stdin;
    const char *Says;
  } cases[] = {
      {"info -", image, "Image:  -\n"},
      {"check -", image, "All 9 properties hold: - keeps the image contract."},
      {"dispatch -", image, "Outcome:      returned 0x00000000 (EFI_SUCCESS); re-entered S3"},
      {"check --against -", RECORDED_TRACE_PATH, "The image matches all 760 recorded dispatches."},
      {"check --map -", map, "named _S3WakeFilterEntry by the map -"},
      {"dispatch --machine -", machine, "Machine: PM1_EVT_BLK 0x0400, PM1_CNT_BLK 0x0804"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Args);
    const SimRun run = folder_.Run("(" + std::string(S3WAKE_SIM_PATH) + " " + c.Args + " < " + c.Stdin + ")");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.Says));
  }
  const SimRun twice = folder_.Run("(" + std::string(S3WAKE_SIM_PATH) + " dispatch - --machine - < " + image + ")");
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_EQ(twice.err, "s3wake: error: - (standard input) is given 2 times (image, --machine); it can be one input only\n");
  const SimRun both = folder_.Run("(" + std::string(S3WAKE_SIM_PATH) + " diff - - < " + image + ")");
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_THAT(both.err, HasSubstr("- (standard input) is given 2 times (images)"));
}

TEST_F(SimulatorTest, AnOutputThatCannotBeWrittenSaysWhyAndNamesNoTemporaryFile) {
  const SimRun run = Sim("record -o " + (dir_ / "nodir" / "x.jsonl").string());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("no such file"));
  // The leading dot makes this test the temporary name alone: in the requested path "x.jsonl"
  // follows a slash, so naming the output itself does not trip it.
  EXPECT_THAT(run.err, Not(HasSubstr(".x.jsonl")));
  // A folder now stands where the output file should go. The parent exists and can be written to,
  // so the tool has to look at the target itself to give the right reason.
  fs::create_directories(dir_ / "out.jsonl");
  const SimRun directory = Sim("record -o " + (dir_ / "out.jsonl").string());
  EXPECT_EQ(directory.exit_code, 2);
  EXPECT_THAT(directory.err, HasSubstr("out.jsonl: is a directory"));
}

}  // namespace
