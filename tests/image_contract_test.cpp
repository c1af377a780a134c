// What only the binary can show: the image under emulation keeps to the
// PEIM contract, whatever the machine state, wherever it is loaded; and the
// runner catches every kind of breach on images built to commit one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/image_runner.h"
#include "image_check/image_check.h"
#include "pe/pe_file.h"
#include "chipset_model/access_sequences.h"

#include "sweep/sweep_runner.h"
#include "tests/texts.h"
#include "tests/trace_difference.h"
#include "report_printer/check_words.h"

namespace s3wake::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ShippedImage {
  const char *name;
  const char *path;
  const char *map;  // the linker's map, which names the entry
  // Measured stack use, return addresses of its calls included, is the same
  // on every path: 56 bytes for either toolchain's image. Each bound leaves
  // room for one more dword.
  std::uint32_t stack_bound;
};
void PrintTo(const ShippedImage &value, std::ostream *os) { *os << value.name; }

// clang-format off
const ShippedImage kImages[] = {
  {"Clang", S3WAKE_IMAGE_PATH,       S3WAKE_IMAGE_MAP_PATH,       60},
  {"Mingw", S3WAKE_MINGW_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, 60},
};
// clang-format on

// The tightest bound, for the faulty image that must exceed it.
constexpr std::uint32_t kStackBound = 60;

MachineConfig Machine(std::uint8_t sleep_type_byte, std::optional<std::uint8_t> board) {
  return expect::DistinctBasesMachine(sleep_type_byte, board);
}

struct Path {
  const char *name;
  std::uint8_t sleep_type_byte, board;
};
// clang-format off
constexpr Path kPaths[] = {
  {"NormalBoot",       0x00, 0x00},
  {"S3BoardForbids",   0x0C, 0x10},
  {"S3NoBoard",        0x0C, 0xFF},
  {"ReSuspend",        0x0C, 0x00},
};
// clang-format on

// Everything a dispatch must satisfy: the runner's own findings (which
// include a status other than EFI_SUCCESS), and the stack bound.
std::vector<std::string> ContractBreaches(const DispatchResult &result, std::uint32_t stack_bound) {
  std::vector<std::string> breaches = BreachTexts(result);
  if (result.StackBytes > stack_bound) {
    breaches.push_back(
        fmt::format("used {} stack bytes, over the bound of {}", result.StackBytes, stack_bound));
  }
  return breaches;
}

// A runner for one test: an image that does not load fails the tests that
// use it, not the whole binary.
std::unique_ptr<ImageRunner> LoadRunner(const std::string &path, const RunnerOptions &options = {}) {
  auto runner = ImageRunner::Load(path, options);
  if (!runner) {
    ADD_FAILURE() << "cannot run the image: " << llvm::toString(runner.takeError());
    return nullptr;
  }
  return std::move(*runner);
}

class ShippedImageTest : public ::testing::TestWithParam<ShippedImage> {
 protected:
  void SetUp() override { ASSERT_NE(runner_ = LoadRunner(GetParam().path), nullptr); }
  std::unique_ptr<ImageRunner> runner_;
};

TEST_P(ShippedImageTest, KeepsTheContractOnEveryPath) {
  for (const Path &path : kPaths) {
    SCOPED_TRACE(path.name);
    ChipsetModel model(Machine(path.sleep_type_byte, path.board));
    const DispatchResult result = runner_->Dispatch(model);
    EXPECT_THAT(ContractBreaches(result, GetParam().stack_bound), IsEmpty());
    RecordProperty(fmt::format("{}_instructions", path.name), std::to_string(result.Instructions));
    RecordProperty(fmt::format("{}_stack_bytes", path.name), std::to_string(result.StackBytes));
    std::printf("%s %-16s %4llu instructions (%llu to the last access), %u stack bytes\n",
                GetParam().name, path.name,
                static_cast<unsigned long long>(result.Instructions),
                static_cast<unsigned long long>(result.InstructionsToLastAccess), result.StackBytes);
  }
}

TEST_P(ShippedImageTest, BehavesTheSameWhereverItIsLoaded) {
  // No relocations means no fix-ups: it must not need any. Among the bases:
  // where the harness usually keeps its tables (0x00100000) and its stack
  // (0x00300020, 32-byte aligned but not page aligned), lld-link's default
  // base, one that covers the usual unmapped FileHandle, and the top of 4 GiB.
  // Each machine of the decisive set, at the base and there, held to the
  // one rule every comparison uses.
  const std::vector<sweep::SweepCase> cases = sweep::Machines(sweep::MachineSet::kDecisive, Machine(0, 0));
  ASSERT_GE(cases.size(), 40u);
  const PeImage &image = runner_->Loaded();
  for (const std::uint32_t load : {0x00100000u, 0x00300020u, 0x00400000u, 0x00800000u,
                                   0x10000000u, 0xBADEFE00u, 0xFFF00000u}) {
    SCOPED_TRACE(fmt::format("load {:#010x}", load));
    std::size_t compared = 0;
    llvm::Error e = sweep::Run(
        {RunnerMaker(image), RunnerMaker(image, RunnerOptions{load})}, cases, {},
        [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
          ++compared;
          EXPECT_THAT(BreachTexts(r[1].Result), IsEmpty()) << DescribeMachine(cases[i].Machine);
          if (const auto d = sweep::FirstDisagreement(r[1], r[0])) {
            ADD_FAILURE() << DescribeMachine(cases[i].Machine) << ": "
                          << DisagreementWords(sweep::Parting(*d, r[1], r[0]), "there", "at the base")
                          << "\n" << DescribeDifference(r[1].Result.Trace, r[0].Result.Trace);
          }
          return true;
        });
    ASSERT_FALSE(static_cast<bool>(e)) << llvm::toString(std::move(e));
    EXPECT_EQ(compared, cases.size());
  }
}

// ---- The contract check a user runs (`s3wake check IMAGE`) ------------------

// The properties that do not hold: those that fail, and those not run.
std::vector<std::string> FailingProperties(const image_check::CheckReport &report) {
  std::vector<std::string> names;
  for (const image_check::Property &p : report.Properties) {
    if (!p.Holds()) names.push_back(report::PropertyName(p.Id));
  }
  return names;
}

// The report in a failure message: each property's evidence.
std::string Shown(const image_check::CheckReport &report) {
  std::string out;
  for (const image_check::Property &p : report.Properties) {
    out += fmt::format("{}: {}\n", report::PropertyName(p.Id), fmt::join(FindingTexts(p), "; "));
  }
  return out;
}

TEST_P(ShippedImageTest, KeepsEveryPropertyOfTheImageContract) {
  image_check::Options options;
  options.MapPath = GetParam().map;
  options.StackBound = GetParam().stack_bound;
  auto report = image_check::CheckImage(GetParam().path, options);
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  EXPECT_THAT(FailingProperties(*report), IsEmpty()) << Shown(*report);
  EXPECT_THAT(FindingTexts(report->Get(image_check::PropertyId::kEntryPoint)).back(),
              HasSubstr("named "));
}

struct WrongImage {
  const char *file;
  // Every property it fails, in the order of the report.
  std::vector<std::string> failing;
  const char *evidence;  // in the first property's first line
};
void PrintTo(const WrongImage &value, std::ostream *os) { *os << value.file; }

// clang-format off
const WrongImage kWrongImages[] = {
  {"subsystem_10",         {"PE header"},                "subsystem 10, not 11"},
  {"data_section",         {"sections"},                 "2 sections, not one"},
  {"absolute_table",       {"other load addresses"},     "differ from the base 0xFFFC0000"},
  // The same, not marked relocation-free: a loader may move it, and nothing
  // in the file says it must not; its header does not hold.
  {"absolute_table_unmarked", {"PE header", "other load addresses"},
                                                         "relocations not stripped, and its code is not shown to run the same"},
  // A relocatable link also leaves the header unfixed; the relocations live
  // in a section of their own; and the emulator, like a PEI Foundation
  // running the image in place, applies none.
  {"relocation_directory", {"PE header", "sections", "directories", "other load addresses"},
                                                         "relocations not stripped"},
};
// clang-format on

class WrongImageTest : public ::testing::TestWithParam<WrongImage> {};

TEST_P(WrongImageTest, FailsTheRuleItBreaksAndNoOther) {
  const std::string path = fmt::format("{}/{}.efi", WRONG_IMAGE_DIR, GetParam().file);
  auto report = image_check::CheckImage(path);
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  EXPECT_EQ(FailingProperties(*report), GetParam().failing) << Shown(*report);
  EXPECT_FALSE(report->Passed());
  const image_check::Property *first_failing = nullptr;
  for (const image_check::Property &p : report->Properties) {
    if (!p.Holds() && first_failing == nullptr) first_failing = &p;
  }
  ASSERT_NE(first_failing, nullptr);
  ASSERT_THAT(FindingTexts(*first_failing), Not(IsEmpty()));
  EXPECT_THAT(FindingTexts(*first_failing).front(), HasSubstr(GetParam().evidence));
}

INSTANTIATE_TEST_SUITE_P(Images, WrongImageTest, ::testing::ValuesIn(kWrongImages),
                         [](const auto &info) { return std::string(info.param.file); });

TEST(ImageCheck, FaultyImagesFailTheirProperty) {
  // The runner-level faults, seen through the check: a breach is the PEIM
  // contract, a deep stack the bound, a table at the base a moved image.
  struct Case {
    const char *image;
    image_check::PropertyId fails;
  };
  const Case cases[] = {
      {"direct_out", image_check::PropertyId::kPeimContract},
      {"clobbers_ebx", image_check::PropertyId::kPeimContract},
      {"writes_below_esp", image_check::PropertyId::kPeimContract},
      {"returns_not_ready", image_check::PropertyId::kPeimContract},
      {"never_returns", image_check::PropertyId::kPeimContract},
      {"deep_stack", image_check::PropertyId::kStackBound},
      {"writes_global", image_check::PropertyId::kSections},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    auto report = image_check::CheckImage(fmt::format("{}/{}.efi", FAULTY_IMAGE_DIR, c.image));
    ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
    EXPECT_FALSE(report->Get(c.fails).Holds()) << Shown(*report);
    EXPECT_FALSE(report->Get(image_check::PropertyId::kBehaviour).Holds())
        << "none of them does the module's job";
  }
}

TEST(ImageCheck, AWriteBelowEspFailsTheContractInTheSampleAsInTheProof) {
  // The emulator holds the image to the rule the proof holds it to: each
  // of the two, on its own, names the write below esp.
  auto report = image_check::CheckImage(fmt::format("{}/writes_below_esp.efi", FAULTY_IMAGE_DIR));
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  const image_check::Property &contract = report->Get(image_check::PropertyId::kPeimContract);
  EXPECT_FALSE(contract.Holds()) << Shown(*report);
  EXPECT_THAT(FindingTexts(contract), Contains(HasSubstr("memory (write below esp)")));
  EXPECT_THAT(FindingTexts(contract), Contains(HasSubstr("below esp 0x0030F")));
}

// Two single-bit flips of the shipped image that change only what it does
// to its stack: bit 3 of the ModRM byte of the `addl $20, %esp` that pops
// the arguments of the PM1_EN and the PM1_CNT write makes it `orl $20,
// %esp`, the same esp while bits 2 and 4 of it are clear there. At the
// emulator's own entry esp they are; a sweep at that one stack passes both.
struct StackFlip {
  const char *name;
  std::uint32_t file_offset;  // of the ModRM byte; the file's layout is its memory's
};
void PrintTo(const StackFlip &value, std::ostream *os) { *os << value.name; }
// clang-format off
const StackFlip kStackFlips[] = {
  {"AfterThePm1EnWrite",  0x2D7},
  {"AfterThePm1CntWrite", 0x2EB},
};
// clang-format on

class StackFlipTest : public ::testing::TestWithParam<StackFlip> {};

TEST_P(StackFlipTest, FailsTheCheckAtAnotherEntryStackAndReplaysThere) {
  std::ifstream in(S3WAKE_IMAGE_PATH, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint32_t at = GetParam().file_offset;
  ASSERT_LT(at, bytes.size());
  {
    auto shipped = LoadPeImage(S3WAKE_IMAGE_PATH);
    ASSERT_TRUE(static_cast<bool>(shipped)) << llvm::toString(shipped.takeError());
    ASSERT_EQ(DisassembleAt(**shipped, at - 1), "addl $0x14, %esp") << "the shipped build moved: find the flip again";
  }
  bytes[at] = static_cast<char>(bytes[at] ^ (1u << 3));
  const std::string path = ::testing::TempDir() + GetParam().name + ".efi";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto runner = ImageRunner::Load(path);
  ASSERT_TRUE(static_cast<bool>(runner)) << llvm::toString(runner.takeError());
  ASSERT_EQ(DisassembleAt((*runner)->Loaded(), at - 1), "orl $0x14, %esp");

  // The re-suspend path at the emulator's own stack: all that one stack shows.
  const MachineConfig machine = Machine(0x0C, 0x00);
  {
    ChipsetModel model(machine);
    const DispatchResult result = (*runner)->Dispatch(model);
    EXPECT_TRUE(result.KeptContract()) << fmt::format("{}", fmt::join(BreachTexts(result), "; "));
    EXPECT_EQ(FirstDifference(result.Trace, expect::Dispatch(machine, 0x0C, true)), -1);
  }

  auto report = image_check::CheckImage(path);
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  EXPECT_FALSE(report->Passed());
  const image_check::Property &behaviour = report->Get(image_check::PropertyId::kBehaviour);
  ASSERT_EQ(behaviour.Outcome, image_check::Verdict::kFails) << Shown(*report);
  EXPECT_EQ(report->Get(image_check::PropertyId::kPeimContract).Outcome, image_check::Verdict::kFails);
  // The first machine that differs names its entry esp, and a dispatch
  // there breaks the same way.
  std::optional<MachineConfig> first;
  const image_check::FindingFacts &facts = behaviour.Findings.front().Facts;
  if (const auto *d = std::get_if<image_check::finding::ProofDisproved>(&facts); d != nullptr && d->Counter) {
    first = d->Counter->Machine;
  }
  if (const auto *d = std::get_if<image_check::finding::DiffersFromDataSheet>(&facts)) first = d->Machine;
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->EntryEsp.has_value()) << "the first differing machine is at the emulator's own stack";
  EXPECT_NE(*first->EntryEsp, (*runner)->EntryEsp());
  MachineConfig there = machine;
  there.EntryEsp = first->EntryEsp;
  ChipsetModel model(there);
  const DispatchResult replayed = (*runner)->Dispatch(model);
  EXPECT_FALSE(replayed.KeptContract());
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(ShippedImage, StackFlipTest, ::testing::ValuesIn(kStackFlips),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ImageCheck, NamesTheEntryOnlyFromTheFileOrItsMap) {
  struct Case {
    const char *path;
    const char *map;
    bool passes;
    const char *says;  // in the entry point's evidence
  };
  const std::string module = fmt::format("{}/symbols_module.efi", WRONG_IMAGE_DIR);
  const std::string stdcall = fmt::format("{}/symbols_stdcall_entry.efi", WRONG_IMAGE_DIR);
  const Case cases[] = {
      {S3WAKE_IMAGE_PATH, "", true, "not named: the file has no symbol for it"},
      {S3WAKE_IMAGE_PATH, S3WAKE_IMAGE_MAP_PATH, true, "named _S3WakeFilterEntry by the map"},
      {S3WAKE_MINGW_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, true, "named S3WakeFilterEntry by the map"},
      {module.c_str(), "", true, "named _S3WakeFilterEntry by the file's symbol table"},
      {stdcall.c_str(), "", false, "names the entry _S3WakeFilterEntry@8: a stdcall name"},
      // A map of another image names another symbol at this entry, or none.
      {S3WAKE_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, false, "names no symbol at 0xFFFC0200"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt::format("{} with map '{}'", c.path, c.map));
    image_check::Options options;
    options.MapPath = c.map;
    auto image = pe::LoadPeFile(c.path);
    ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
    const std::vector<image_check::Property> file = image_check::CheckFile(*image, options);
    const image_check::Property &entry = file.at(3);
    ASSERT_EQ(entry.Id, image_check::PropertyId::kEntryPoint);
    EXPECT_EQ(entry.Holds(), c.passes);
    std::string evidence;
    for (const std::string &line : FindingTexts(entry)) evidence += line + "\n";
    EXPECT_THAT(evidence, HasSubstr(c.says));
  }
}

TEST(ImageCheck, AFileThatIsNotAnImageIsBadInputNotAFail) {
  // The reader's finding fails the PE header; nothing else can be judged.
  auto report = image_check::CheckImage(__FILE__);
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  ASSERT_TRUE(report->Malformed.has_value());
  EXPECT_THAT(report->Malformed->message(), HasSubstr("not a PE image"));
  EXPECT_THAT(FailingProperties(*report), ElementsAre("PE header", "sections", "directories", "entry point",
                                                      "run-in-place layout", "behaviour", "other load addresses",
                                                      "PEIM contract", "stack bound"));
  for (const image_check::Property &p : report->Properties) {
    EXPECT_EQ(p.Outcome, p.Id == image_check::PropertyId::kPeHeader ? image_check::Verdict::kFails
                                                                    : image_check::Verdict::kNotRun)
        << report::PropertyName(p.Id);
  }
  // A file that cannot be read at all is an error, not a report.
  auto missing = image_check::CheckImage("/nonexistent/image.efi");
  ASSERT_FALSE(static_cast<bool>(missing));
  EXPECT_THAT(llvm::toString(missing.takeError()), HasSubstr("/nonexistent/image.efi"));
}

TEST(ImageAtAnyBase, LinkedAtTheLinkersDefaultBaseRunsThere) {
  // The module's own sources linked at 0x00400000, where the harness's
  // return page used to sit: it runs at the base its file names.
  auto low = LoadRunner(S3WAKE_LOW_BASE_IMAGE_PATH);
  ASSERT_NE(low, nullptr);
  ASSERT_EQ(low->Loaded().ImageBase(), 0x00400000u);
  ASSERT_EQ(low->LoadAddress(), 0x00400000u);
  for (const Path &path : kPaths) {
    SCOPED_TRACE(path.name);
    const MachineConfig machine = Machine(path.sleep_type_byte, path.board);
    ChipsetModel model(machine);
    const DispatchResult result = low->Dispatch(model);
    EXPECT_THAT(ContractBreaches(result, kStackBound), IsEmpty());
    const bool resume = path.sleep_type_byte == 0x0C && (path.board & 0x10) == 0;
    EXPECT_EQ(FirstDifference(result.Trace, expect::Dispatch(machine, path.sleep_type_byte, resume)), -1);
  }
}

TEST_P(ShippedImageTest, EveryInstructionIsExecutedBySomePath) {
  const PeImage &image = runner_->Loaded();
  std::vector<bool> all(image.InstructionRvas.size(), false);
  for (const Path &path : kPaths) {
    runner_->ResetCoverage();
    ChipsetModel model(Machine(path.sleep_type_byte, path.board));
    runner_->Dispatch(model);
    const auto &executed = runner_->Executed();
    std::printf("%s %-16s covers %3zu of %zu instructions\n", GetParam().name, path.name,
                static_cast<std::size_t>(std::count(executed.begin(), executed.end(), true)),
                executed.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = all[i] || executed[i];
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i]) << fmt::format("never executed: {:#010x} {}",
                                       image.ImageBase() + image.InstructionRvas[i],
                                       DisassembleAt(image, image.InstructionRvas[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Toolchains, ShippedImageTest, ::testing::ValuesIn(kImages),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The runner catches each fault ------------------------------------------

std::unique_ptr<ImageRunner> LoadFaulty(const char *name, const RunnerOptions &options = {}) {
  return LoadRunner(fmt::format("{}/{}.efi", FAULTY_IMAGE_DIR, name), options);
}

struct FaultCase {
  const char *image;
  DispatchEnd end;
  const char *report;       // what the runner must say
  const char *instruction;  // where it stopped, disassembled; "" when it returned
  const char *access;       // what it touched there
};
void PrintTo(const FaultCase &value, std::ostream *os) { *os << value.image; }

// clang-format off
const FaultCase kFaults[] = {
  {"direct_out", DispatchEnd::kFaulted, "executed `out` (1 bytes, 0x60 to port 0x0CD6)",
   "outb %al, %dx", "out of 1 bytes, 0x60 to port 0x0CD6"},
  {"direct_in", DispatchEnd::kFaulted, "executed `in` (1 bytes from port 0x0CD7)",
   "inb %dx, %al", "in of 1 bytes from port 0x0CD7"},
  {"writes_global", DispatchEnd::kFaulted, "inside the image",
   "incl", "write of 4 bytes at 0xFFFC02"},
  {"reads_boot_mode", DispatchEnd::kFaulted, "read 4 bytes of 0x00100128, EFI_PEI_SERVICES.GetBootMode",
   "calll", "read of 4 bytes at 0x00100128"},
  {"calls_io_read16", DispatchEnd::kFaulted, "EFI_PEI_CPU_IO_PPI.IoRead16",
   "calll", "read of 4 bytes at 0x00100214"},
  {"wrong_this", DispatchEnd::kFaulted, "called IoWrite8 with This 0x00000000",
   "calll", "call of EFI_PEI_CPU_IO_PPI.IoWrite8"},
  {"clobbers_ebx", DispatchEnd::kReturned, "returned with ebx 0x12345678, not 0xB0B0B0B0",
   "", ""},
  {"writes_caller_frame", DispatchEnd::kFaulted, "in the caller's frame",
   "movl %eax, 0x8(%ebp)", "write of 4 bytes at 0x0030FFF8"},
  {"writes_below_esp", DispatchEnd::kFaulted, "below esp 0x0030F",
   "movl $0x61, -0x20(%esp)", "write of 4 bytes at 0x0030F"},
  {"touches_file_handle", DispatchEnd::kFaulted, "through the FileHandle",
   "(%esi)", "read of 1 bytes at 0xBADF0000"},
  {"writes_services_table", DispatchEnd::kFaulted, "wrote 4 bytes of 0x00100000, the PeiServices pointer",
   "(%esi)", "write of 4 bytes at 0x00100000"},
  {"sets_direction_flag", DispatchEnd::kFaulted, "called IoWrite8 with the direction flag set",
   "calll", "call of EFI_PEI_CPU_IO_PPI.IoWrite8"},
  {"callee_pops", DispatchEnd::kReturned, "returned with esp 0x00310000, not 0x0030FFF8",
   "", ""},
  {"returns_not_ready", DispatchEnd::kReturned, "returned EFI_NOT_READY (0x80000006), not EFI_SUCCESS",
   "", ""},
  {"deep_stack", DispatchEnd::kReturned, "stack bytes, over the bound of 60",
   "", ""},
  // The site is the instruction the limit stopped before, in the loop.
  {"never_returns", DispatchEnd::kNoReturn, "does not return within 10000 instructions",
   "je 0xFFFC0220", ""},
  {"calls_on_callers_stack", DispatchEnd::kFaulted, "in the caller's frame",
   "calll *%eax", "write of 4 bytes at 0x0030FFF8"},
};
// clang-format on

class FaultyImageTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultyImageTest, RunnerReportsTheFault) {
  auto runner = LoadFaulty(GetParam().image);
  ASSERT_NE(runner, nullptr);
  ChipsetModel model(Machine(0x0C, 0x00));
  const DispatchResult result = runner->Dispatch(model);
  const auto breaches = ContractBreaches(result, kStackBound);
  ASSERT_THAT(breaches, Not(IsEmpty())) << "the fault went unnoticed";
  EXPECT_THAT(breaches.front(), HasSubstr(GetParam().report));
  EXPECT_EQ(result.End, GetParam().end) << DispatchEndName(result.End);
  EXPECT_FALSE(result.KeptContract() && result.StackBytes <= kStackBound);
  if (result.End == DispatchEnd::kReturned) {
    EXPECT_FALSE(result.Site.has_value()) << "a return has no fault site";
  } else {
    ASSERT_TRUE(result.Site.has_value());
    EXPECT_THAT(result.Site->Instruction, HasSubstr(GetParam().instruction));
    EXPECT_THAT(BreachAccessText(result.Breaches.front()), HasSubstr(GetParam().access));
  }
}

TEST(InstructionLimit, StopsALoopAtTheLimitAndLetsTheModuleFinish) {
  // The limit is per dispatch: a looping image is stopped at it, the
  // module's ~200 instructions fit under a small one.
  RunnerOptions small;
  small.InstructionLimit = 500;
  auto looping = LoadFaulty("never_returns", small);
  auto shipped = LoadRunner(S3WAKE_IMAGE_PATH, small);
  ASSERT_TRUE(looping && shipped);
  for (int dispatch = 0; dispatch < 2; ++dispatch) {
    ChipsetModel loop_model(Machine(0x0C, 0x00)), model(Machine(0x0C, 0x00));
    const DispatchResult stuck = looping->Dispatch(loop_model);
    EXPECT_EQ(stuck.End, DispatchEnd::kNoReturn);
    EXPECT_THAT(BreachTexts(stuck), ElementsAre("does not return within 500 instructions"));
    EXPECT_EQ(stuck.Instructions, 500u) << "it runs up to the limit, inside a block too, and no further";
    EXPECT_TRUE(shipped->Dispatch(model).KeptContract());
  }
  RunnerOptions tiny;
  tiny.InstructionLimit = 50;
  ChipsetModel model(Machine(0x0C, 0x00));
  auto cut_short = LoadRunner(S3WAKE_IMAGE_PATH, tiny);
  ASSERT_NE(cut_short, nullptr);
  const DispatchResult cut = cut_short->Dispatch(model);
  EXPECT_EQ(cut.End, DispatchEnd::kNoReturn);
  ASSERT_TRUE(cut.Site.has_value());
  EXPECT_THAT(cut.Site->Instruction, Not(IsEmpty()));
  EXPECT_EQ(cut.Instructions, 50u);
}

INSTANTIATE_TEST_SUITE_P(Images, FaultyImageTest, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.image); });

TEST(FaultyImageBehaviour, JunkAboveAlDefeatsAWideCompare) {
  // Reads IoRead8's result as 32 bits: with junk above al, 0x0C never
  // compares equal and the PM1_CNT write that a correct image makes is gone.
  auto runner = LoadFaulty("trusts_upper_eax");
  ASSERT_NE(runner, nullptr);
  MachineConfig machine;
  machine.SleepTypeByte = 0x0C;
  ChipsetModel model(machine);
  const DispatchResult result = runner->Dispatch(model);
  EXPECT_THAT(BreachTexts(result), IsEmpty());
  EXPECT_THAT(result.Trace, ElementsAre(IoAccess{IoOp::kIoWrite8, 0xCD6, 0x60},
                                        IoAccess{IoOp::kIoRead8, 0x805, 0x0C}));
}

TEST(FaultyImageBehaviour, TableReachedByAbsoluteAddressBreaksWhenMoved) {
  auto at_base = LoadFaulty("needs_relocation");
  auto moved = LoadFaulty("needs_relocation", RunnerOptions{0x00800000});
  ASSERT_TRUE(at_base && moved);
  ChipsetModel model_a(Machine(0, 0)), model_b(Machine(0, 0));
  const DispatchResult a = at_base->Dispatch(model_a);
  const DispatchResult b = moved->Dispatch(model_b);
  EXPECT_THAT(BreachTexts(a), IsEmpty()) << "works at its base";
  ASSERT_THAT(BreachTexts(b), Not(IsEmpty()));
  EXPECT_THAT(BreachTexts(b).front(), HasSubstr("read 2 bytes of 0xFFFC"));
}

TEST(FaultyImageBehaviour, UnreachedBranchShowsInCoverage) {
  auto runner = LoadFaulty("dead_code");
  ASSERT_NE(runner, nullptr);
  for (const Path &path : kPaths) {
    ChipsetModel model(Machine(path.sleep_type_byte, path.board));
    runner->Dispatch(model);
  }
  const auto &executed = runner->Executed();
  EXPECT_LT(std::count(executed.begin(), executed.end(), true),
            static_cast<long>(executed.size()));
}

// ---- A trap at the entry: the image runs no code ------------------------------

// The shipped image with the instruction at its entry replaced by `int3`,
// and the bytes the entry byte sits at.
struct TrapAtEntry {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t Entry = 0;
};
TrapAtEntry EntryTrap() {
  auto file = pe::LoadPeFile(S3WAKE_IMAGE_PATH);
  EXPECT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
  if (!file) return {};
  TrapAtEntry trap{std::vector<std::uint8_t>(file->Bytes().begin(), file->Bytes().end()),
                   static_cast<std::uint32_t>(file->Header().ImageBase + file->Header().AddressOfEntryPoint)};
  trap.Bytes[*file->FileOffsetOf(file->Header().AddressOfEntryPoint, 1)] = 0xCC;
  return trap;
}

TEST(FaultSite, ATrapIsReportedAtTheTrapInstruction) {
  // The sweep skips int3 as padding; the site must still be the int3 itself,
  // not the instruction after it, and the fault must not carry a second eip.
  const TrapAtEntry trap = EntryTrap();
  auto file = pe::ParsePeFile(trap.Bytes, "trap.efi");
  ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
  auto image = MakePeImage(std::move(*file));
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  auto runner = ImageRunner::FromImage(std::move(*image));
  ASSERT_TRUE(static_cast<bool>(runner)) << llvm::toString(runner.takeError());
  ChipsetModel model(Machine(0x0C, 0x00));
  const DispatchResult result = (*runner)->Dispatch(model);
  EXPECT_EQ(result.End, DispatchEnd::kFaulted);
  EXPECT_THAT(BreachTexts(result), ElementsAre("raised interrupt 3"));
  ASSERT_TRUE(result.Site.has_value());
  EXPECT_EQ(result.Site->Eip, trap.Entry);
  EXPECT_EQ(result.Site->Instruction, "int3");
  EXPECT_EQ(FirstBreach(result), "raised interrupt 3 (eip 0xFFFC0200: int3)");
}

TEST(ImageCheck, AnImageThatRunsNoCodeHasNoStackToHoldToTheBound) {
  // Every dispatch stops at the entry: nothing shows how deep its stack
  // goes, so the bound is not run, and a property not run does not hold.
  const TrapAtEntry trap = EntryTrap();
  const std::string path = ::testing::TempDir() + "trap_at_entry.efi";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(trap.Bytes.data()), static_cast<std::streamsize>(trap.Bytes.size()));
  }
  auto report = image_check::CheckImage(path);
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  const image_check::Property &stack = report->Get(image_check::PropertyId::kStackBound);
  EXPECT_EQ(stack.Outcome, image_check::Verdict::kNotRun) << Shown(*report);
  EXPECT_THAT(FindingTexts(stack), ElementsAre(HasSubstr("not run: none of the")));
  EXPECT_FALSE(report->Passed());
  EXPECT_THAT(FindingTexts(report->Get(image_check::PropertyId::kPeimContract)),
              Contains(HasSubstr("raised interrupt 3 (eip 0xFFFC0200: int3)")));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace s3wake::testing
