// The prover against the images it must prove, the images it must refuse
// (each counterexample replayed by the emulator, which must part from the
// data sheet at the same place), and an image it must not decide. The data
// sheet's symbolic side is held to access_sequences.h and decision_rule.h.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "emulator/image_runner.h"
#include "prover/concrete_step.h"
#include "prover/data_sheet.h"
#include "prover/forms.h"
#include "prover/prover.h"
#include "prover/semantics.h"
#include "sweep/agreement.h"

namespace s3wake::prover {
namespace {

std::vector<std::uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shipped image with one run of bytes replaced, written beside the
// test: `find` must occur exactly once, so that the fixture is the fault
// it names and nothing else.
std::string Patched(const std::string &from, const std::string &name, const std::vector<std::uint8_t> &find,
                    const std::vector<std::uint8_t> &replace) {
  std::vector<std::uint8_t> bytes = ReadBytes(from);
  const auto at = std::search(bytes.begin(), bytes.end(), find.begin(), find.end());
  EXPECT_NE(at, bytes.end()) << name;
  EXPECT_EQ(std::search(at + 1, bytes.end(), find.begin(), find.end()), bytes.end()) << name << ": twice";
  if (at == bytes.end()) return from;
  std::copy(replace.begin(), replace.end(), at);
  const std::string path = std::string(PROVER_WORK_DIR) + "/" + name + ".efi";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

ProofReport Prove(const std::string &path) {
  auto r = ProveImageFile(path);
  EXPECT_TRUE(static_cast<bool>(r)) << path;
  if (!r) {
    llvm::consumeError(r.takeError());
    return {};
  }
  return std::move(*r);
}

// What the emulator does on the counterexample's machine, and where that
// parts from the data sheet.
std::optional<sweep::Disagreement> Replayed(const std::string &path, const MachineConfig &machine) {
  auto runner = ImageRunner::Load(path);
  EXPECT_TRUE(static_cast<bool>(runner));
  if (!runner) {
    llvm::consumeError(runner.takeError());
    return std::nullopt;
  }
  return sweep::FirstDisagreement(sweep::DispatchOn(**runner, machine), sweep::Expected(machine));
}

void ExpectReplays(const std::string &path, const Counterexample &c) {
  ASSERT_TRUE(c.First.has_value());
  ASSERT_FALSE(c.EntryEspMatters) << "needs dispatch's entry esp to replay";
  ASSERT_TRUE(c.Replayable);
  const auto replayed = Replayed(path, c.Machine);
  ASSERT_TRUE(replayed.has_value()) << "the emulator keeps to the data sheet on the counterexample's machine";
  EXPECT_EQ(sweep::DisagreementToken(replayed->What), sweep::DisagreementToken(c.First->What));
  EXPECT_EQ(replayed->Access, c.First->Access);
}

TEST(Prove, BothShippedBuildsAreProvedOnEveryPath) {
  struct Build {
    const char *path;
    std::size_t paths;  // clang: sleep byte, then board bit 4; MinGW tests the floating board first
  };
  for (const Build &b : {Build{S3WAKE_IMAGE_PATH, 3}, Build{S3WAKE_MINGW_IMAGE_PATH, 4}}) {
    const ProofReport r = Prove(b.path);
    EXPECT_EQ(r.Result, Answer::kProved) << b.path;
    EXPECT_FALSE(r.Counter.has_value());
    EXPECT_FALSE(r.Stopped.has_value());
    ASSERT_EQ(r.Paths.size(), b.paths) << b.path;
    // At its base and again where a loader may move it, the same paths.
    const std::vector<std::uint32_t> loads = {0xFFFC0000, 0x10000000, 0x00800020};
    ASSERT_EQ(r.LoadAddresses.size(), loads.size()) << b.path;
    for (std::size_t i = 0; i < loads.size(); ++i) {
      EXPECT_EQ(r.LoadAddresses[i].LoadAddress, loads[i]) << b.path;
      EXPECT_EQ(r.LoadAddresses[i].Result, Answer::kProved) << b.path << fmt::format(" at {:#010x}", loads[i]);
      EXPECT_EQ(r.LoadAddresses[i].Paths, b.paths) << b.path << fmt::format(" at {:#010x}", loads[i]);
    }
    ASSERT_EQ(r.Obligations.size(), std::size(kObligations));
    for (const ObligationResult &o : r.Obligations) {
      EXPECT_EQ(o.Result, Answer::kProved) << ObligationToken(o.Id);
      EXPECT_EQ(o.PathsHeld, b.paths * loads.size()) << ObligationToken(o.Id);
    }
    // One path re-suspends; the others make the 16 accesses of a normal boot.
    EXPECT_EQ(std::count_if(r.Paths.begin(), r.Paths.end(), [](const PathReport &p) { return p.ReSuspends; }), 1);
    for (const PathReport &p : r.Paths) {
      EXPECT_EQ(p.Accesses, p.ReSuspends ? 20u : 16u);
      EXPECT_TRUE(p.Returned);
      // As the emulator measures it: the calls' return addresses included.
      EXPECT_EQ(p.StackBytes, 56u) << b.path;
    }
  }
}

TEST(Prove, TheOtherBuildsAreProvedWithTheEmulatorsStackFigures) {
  struct Build {
    const char *name;
    std::uint32_t stack;  // as image_benchmark measures it under the emulator
  };
  // clang -Oz without LTO keeps the board probe a function of its own: the
  // prover follows the image's own call and its ret.
  for (const Build &b : {Build{"clang-O2", 48}, Build{"clang-Oz-nolto", 68}, Build{"mingw-O2", 56}}) {
    const ProofReport r = Prove(std::string(BENCH_IMAGE_DIR) + "/" + b.name + ".efi");
    EXPECT_EQ(r.Result, Answer::kProved) << b.name;
    EXPECT_EQ(r.StackBytes, b.stack) << b.name;
  }
}

TEST(Prove, AMachineOnWhichTheImageReSuspendsAgainstTheBoardIsFoundAndReplays) {
  const ProofReport r = Prove(PROVER_IMAGE_DIR "/one_gpe0_base.efi");
  ASSERT_EQ(r.Result, Answer::kDisproved);
  ASSERT_TRUE(r.Counter.has_value());
  const Counterexample &c = *r.Counter;
  EXPECT_EQ(c.Broken, Obligation::kAccesses);
  EXPECT_EQ(c.Machine.Gpe0Base, 0x5A5C);
  EXPECT_EQ(c.Machine.SleepTypeByte, 0x0C);
  ASSERT_TRUE(c.Machine.BoardStatus.has_value());
  EXPECT_NE(*c.Machine.BoardStatus & 0x10, 0) << "the board holds the machine awake";
  // The image goes on past the data sheet's 16 accesses.
  ASSERT_TRUE(c.First.has_value());
  EXPECT_EQ(c.First->What, sweep::Disagreement::Field::kAccess);
  EXPECT_EQ(c.First->Access, 16u);
  const auto &decision = r.Obligations[static_cast<std::size_t>(Obligation::kDecision)];
  EXPECT_EQ(decision.Result, Answer::kDisproved);
  ExpectReplays(PROVER_IMAGE_DIR "/one_gpe0_base.efi", c);
}

TEST(Prove, AnInstructionOutsideTheModelIsUndecidedAndNamed) {
  const ProofReport r = Prove(PROVER_IMAGE_DIR "/not_modelled.efi");
  EXPECT_EQ(r.Result, Answer::kUndecided);
  EXPECT_FALSE(r.Counter.has_value());
  ASSERT_TRUE(r.Stopped.has_value());
  EXPECT_EQ(r.Stopped->Why, Stop::kNotModelled);
  EXPECT_EQ(r.Stopped->Opcode, "RDTSC");
  EXPECT_EQ(r.Stopped->Bytes, (std::vector<std::uint8_t>{0x0F, 0x31}));
  EXPECT_EQ(r.Stopped->Instruction, "rdtsc");
  for (const ObligationResult &o : r.Obligations) EXPECT_NE(o.Result, Answer::kProved) << ObligationToken(o.Id);
}

TEST(Prove, TheBoundsStopAProofUndecided) {
  ProveOptions options;
  options.MaxPaths = 2;
  auto paths = ProveImageFile(S3WAKE_IMAGE_PATH, options);
  ASSERT_TRUE(static_cast<bool>(paths));
  EXPECT_EQ(paths->Result, Answer::kUndecided);
  ASSERT_TRUE(paths->Stopped.has_value());
  EXPECT_EQ(paths->Stopped->Why, Stop::kPathBound);
  options = {};
  options.MaxInstructionsPerPath = 100;
  auto steps = ProveImageFile(S3WAKE_IMAGE_PATH, options);
  ASSERT_TRUE(static_cast<bool>(steps));
  EXPECT_EQ(steps->Result, Answer::kUndecided);
  ASSERT_TRUE(steps->Stopped.has_value());
  EXPECT_EQ(steps->Stopped->Why, Stop::kInstructionBound);
}

// Each obligation broken by an edit of the shipped image's own code.
struct Broken {
  const char *name;
  std::vector<std::uint8_t> find, replace;
  Obligation obligation;  // the counterexample's
  Violation violation;
  bool replays;  // the emulator parts from the data sheet where the proof says
};

TEST(Prove, EachObligationIsBrokenByItsFixture) {
  const std::vector<Broken> cases = {
      // pushl $0x13 -> $0x14: the second board select written wrong.
      {"select_0x14", {0x6A, 0x13}, {0x6A, 0x14}, Obligation::kAccesses, Violation::kAccessSequence, true},
      // cmpb $0x0C, %bl -> $0x0D: the rule taken on another sleep-type byte.
      {"sleep_byte_0x0d", {0x80, 0xFB, 0x0C}, {0x80, 0xFB, 0x0D}, Obligation::kAccesses, Violation::kAccessSequence,
       true},
      // xorl %eax, %eax -> xorl %ecx, %ecx: the status the last call left.
      {"status_junk", {0x31, 0xC0, 0x83, 0xC4, 0x10}, {0x31, 0xC9, 0x83, 0xC4, 0x10}, Obligation::kReturnValue,
       Violation::kStatus, true},
      // popl %esi -> popl %ecx: esi not restored.
      {"esi_not_restored", {0x5E, 0x5F, 0x5B, 0x5D, 0xC3}, {0x59, 0x5F, 0x5B, 0x5D, 0xC3},
       Obligation::kCallingConvention, Violation::kCalleeSaved, true},
      // movb %al, -96(%ebx,%ebp) -> +127: a base byte stored past the frame.
      {"store_past_frame", {0x88, 0x44, 0x2B, 0xA0}, {0x88, 0x44, 0x2B, 0x7F}, Obligation::kMemory,
       Violation::kWriteOutsideStack, true},
      // xorl %eax, %eax -> inb %dx, %al; nop.
      {"port_instruction", {0x31, 0xC0, 0x83, 0xC4, 0x10}, {0xEC, 0x90, 0x83, 0xC4, 0x10}, Obligation::kInstructions,
       Violation::kForbiddenInstruction, true},
  };
  for (const Broken &b : cases) {
    SCOPED_TRACE(b.name);
    const std::string path = Patched(S3WAKE_IMAGE_PATH, b.name, b.find, b.replace);
    const ProofReport r = Prove(path);
    ASSERT_EQ(r.Result, Answer::kDisproved);
    ASSERT_TRUE(r.Counter.has_value());
    EXPECT_EQ(ObligationToken(r.Counter->Broken), std::string(ObligationToken(b.obligation)));
    EXPECT_EQ(ViolationToken(r.Counter->What), std::string(ViolationToken(b.violation)));
    EXPECT_EQ(r.Obligations[static_cast<std::size_t>(b.obligation)].Result, Answer::kDisproved);
    if (b.violation == Violation::kCalleeSaved) EXPECT_EQ(r.Counter->Register, "esi");
    if (b.replays) ExpectReplays(path, *r.Counter);
  }
}

TEST(Prove, DirectionFlagSetAtACallIsACounterexample) {
  // MinGW's xorl %edx, %edx before the GPE0_STS write -> std; nop.
  const std::string path = Patched(S3WAKE_MINGW_IMAGE_PATH, "df_at_call", {0x6A, 0xFF, 0x0F, 0xB7, 0x6C, 0x24, 0x12, 0x31, 0xD2},
                                   {0x6A, 0xFF, 0x0F, 0xB7, 0x6C, 0x24, 0x12, 0xFD, 0x90});
  const ProofReport r = Prove(path);
  ASSERT_EQ(r.Result, Answer::kDisproved);
  ASSERT_TRUE(r.Counter.has_value());
  EXPECT_EQ(r.Counter->What, Violation::kDfAtCall);
  EXPECT_EQ(r.Counter->Machine.SleepTypeByte, 0x0C) << "only the re-suspend path makes that call";
  ExpectReplays(path, *r.Counter);
}

TEST(Prove, TheEntryEspIsASymbol) {
  // addl $20, %esp after the PM1_STS write -> orl: the same only while bits
  // 2 and 4 of esp are clear there, as they are at the emulator's own esp.
  const std::string path = Patched(S3WAKE_IMAGE_PATH, "orl_esp",
                                   {0xFF, 0x56, 0x24, 0x83, 0xC4, 0x14, 0x0F, 0xB7, 0x04, 0x24},
                                   {0xFF, 0x56, 0x24, 0x83, 0xCC, 0x14, 0x0F, 0xB7, 0x04, 0x24});
  const ProofReport r = Prove(path);
  ASSERT_EQ(r.Result, Answer::kDisproved);
  ASSERT_TRUE(r.Counter.has_value());
  EXPECT_TRUE(r.Counter->EntryEspMatters);
  EXPECT_EQ(r.Counter->EntryEsp % 4, 0u);
  EXPECT_FALSE(Replayed(path, r.Counter->Machine).has_value()) << "at its own esp the emulator sees nothing wrong";
}

TEST(Equivalence, TheTwoBuildsAgreeOnEveryMachineAndAnEditIsFound) {
  auto clang = LoadPeImage(S3WAKE_IMAGE_PATH);
  auto mingw = LoadPeImage(S3WAKE_MINGW_IMAGE_PATH);
  ASSERT_TRUE(static_cast<bool>(clang) && static_cast<bool>(mingw));
  const EquivalenceReport same = ProveEquivalence(**clang, **mingw);
  EXPECT_EQ(same.Result, Answer::kProved);
  EXPECT_EQ(same.FirstPaths, 3u);
  EXPECT_EQ(same.SecondPaths, 4u);
  EXPECT_GE(same.PathPairs, 4u);
  auto edited = LoadPeImage(Patched(S3WAKE_IMAGE_PATH, "select_0x14_diff", {0x6A, 0x13}, {0x6A, 0x14}));
  ASSERT_TRUE(static_cast<bool>(edited));
  const EquivalenceReport differ = ProveEquivalence(**mingw, **edited);
  ASSERT_EQ(differ.Result, Answer::kDisproved);
  ASSERT_TRUE(differ.Counter.has_value() && differ.Counter->Where.has_value());
  EXPECT_EQ(differ.Counter->Where->What, sweep::Disagreement::Field::kAccess);
  EXPECT_EQ(differ.Counter->Where->Access, 14u);
}

// The data sheet's symbolic side, evaluated, is access_sequences.h's.
TEST(DataSheet, IsTheAccessSequencesOnMachinesAtTheEdges) {
  z3::context c;
  std::array<z3::expr, kInputs> in = {c.bv_const("i0", 8), c.bv_const("i1", 8), c.bv_const("i2", 8),
                                      c.bv_const("i3", 8), c.bv_const("i4", 8), c.bv_const("i5", 8),
                                      c.bv_const("i6", 8), c.bv_const("i7", 8)};
  const SymbolicDataSheet sheet = MakeDataSheet(c, in);
  const std::vector<std::array<std::uint8_t, kInputs>> machines = {
      {0x10, 0x44, 0x24, 0x55, 0x38, 0x66, 0x0C, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0xEF},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}, {0xFC, 0xFF, 0xFE, 0xFF, 0xF8, 0xFF, 0x2C, 0xFF},
  };
  for (const auto &bytes : machines) {
    const MachineConfig m = MachineOf(bytes);
    z3::expr_vector from(c), to(c);
    for (std::size_t i = 0; i < kInputs; ++i) {
      from.push_back(in[i]);
      to.push_back(c.bv_val(bytes[i], 8));
    }
    for (bool re_suspend : {false, true}) {
      const IoTrace expected = expect::Dispatch(m, m.SleepTypeByte, re_suspend);
      const auto &symbolic = re_suspend ? sheet.ReSuspend : sheet.Normal;
      ASSERT_EQ(symbolic.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(symbolic[i].Op, expected[i].Op) << i;
        z3::expr port = symbolic[i].Port, value = symbolic[i].Value;
        EXPECT_EQ(port.substitute(from, to).simplify().get_numeral_uint64(), expected[i].Port) << i;
        EXPECT_EQ(value.substitute(from, to).simplify().get_numeral_uint64(), expected[i].Data) << i;
      }
    }
  }
}

TEST(DataSheet, TheRuleIsDecisionRulesForEveryByteAndBoard) {
  z3::context c;
  std::array<z3::expr, kInputs> in = {c.bv_val(0, 8), c.bv_val(0, 8), c.bv_val(0, 8), c.bv_val(0, 8),
                                      c.bv_val(0, 8), c.bv_val(0, 8), c.bv_const("sleep", 8), c.bv_const("board", 8)};
  const SymbolicDataSheet sheet = MakeDataSheet(c, in);
  // The solver enumerates the pairs the rule allows: exactly decision_rule.h's.
  z3::solver s(c);
  s.add(sheet.ShouldReSuspend);
  std::size_t allowed = 0;
  for (unsigned sleep = 0; sleep < 256; ++sleep) {
    for (unsigned board = 0; board < 256; ++board) allowed += ShouldReSuspend(static_cast<std::uint8_t>(sleep), static_cast<std::uint8_t>(board));
  }
  std::size_t found = 0;
  while (s.check() == z3::sat && found <= allowed) {
    const z3::model m = s.get_model();
    const auto sleep = static_cast<std::uint8_t>(m.eval(in[6], true).get_numeral_uint64());
    const auto board = static_cast<std::uint8_t>(m.eval(in[7], true).get_numeral_uint64());
    EXPECT_TRUE(ShouldReSuspend(sleep, board)) << int(sleep) << " " << int(board);
    s.add(in[6] != c.bv_val(sleep, 8) || in[7] != c.bv_val(board, 8));
    ++found;
  }
  EXPECT_EQ(found, allowed);
}

TEST(Forms, EverySampleDecodesToItsOwnForm) {
  for (const InstructionForm &f : kForms) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < f.Sample.size(); i += 3) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(f.Sample.substr(i, 2)), nullptr, 16)));
    }
    const Decoded d = DecodeAt(bytes.data(), bytes.size(), 0x1000);
    EXPECT_EQ(d.Form, &f) << f.Opcode << ": " << d.Opcode;
    EXPECT_EQ(d.Bytes.size(), bytes.size()) << f.Opcode;
  }
  EXPECT_TRUE(IsForbiddenOpcode("OUT8rr"));
  EXPECT_TRUE(IsForbiddenOpcode("HLT"));
  EXPECT_FALSE(IsForbiddenOpcode("INC32r_alt"));
}

TEST(Forms, AConcreteStepGivesTheProcessorsNumbers) {
  ConcreteState s;
  s.Regs = {0x000000FF, 0, 0, 0x00000060, 0x00001000, 0, 0, 0};
  // cmpb $-1, %al: equal, so ZF and PF set, CF, SF, OF, AF clear.
  auto cmp = RunConcrete({0x3C, 0xFF}, s);
  ASSERT_TRUE(static_cast<bool>(cmp));
  EXPECT_EQ(cmp->After.Eflags & kEflagsModelled, kEflagsZf | kEflagsPf);
  EXPECT_EQ(cmp->After.Eip, 2u);
  // addl $5, %ebx; andl $-5, %ebx: 0x60 -> 0x65 -> 0x61, the loop's next index.
  auto add = RunConcrete({0x83, 0xC3, 0x05}, s);
  ASSERT_TRUE(static_cast<bool>(add));
  auto andl = RunConcrete({0x83, 0xE3, 0xFB}, add->After);
  ASSERT_TRUE(static_cast<bool>(andl));
  EXPECT_EQ(andl->After.Regs[kEbx], 0x61u);
  EXPECT_NE(andl->UndefinedFlags & kEflagsAf, 0u) << "AF is undefined after and";
  // pushl $0x13: esp down by 4, the dword below the old esp.
  auto push = RunConcrete({0x6A, 0x13}, s);
  ASSERT_TRUE(static_cast<bool>(push));
  EXPECT_EQ(push->After.Regs[kEsp], 0x0FFCu);
  EXPECT_EQ(push->After.Memory.at(0x0FFC), 0x13);
  EXPECT_FALSE(static_cast<bool>(RunConcrete({0x0F, 0x31}, s))) << "rdtsc is outside the model";
}

}  // namespace
}  // namespace s3wake::prover
