// What the proof adds, image by image: every wrong and faulty image the
// project builds, the images that misbehave on one machine, and the two
// single-bit flips that lean on the entry stack. `prove` refuses each,
// save those whose fault lies only in the headers (check's file rules catch
// those); a refusal with a counterexample names a machine that `dispatch`
// replays, parting from the data sheet where the proof says it does.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "image_check/image_check.h"
#include "prover/prover.h"
#include "simulator/dispatch.h"
#include "sweep/agreement.h"
#include "tests/tool_run.h"

namespace s3wake::testing {
namespace {

enum class Want : std::uint8_t {
  kCounterexample,  // DISPROVED, and the machine replays
  kNotProved,       // DISPROVED or UNDECIDED: never PROVED
  kProved,          // the code is right; the fault is in the file, which check's file rules catch
};

struct Fixture {
  const char *name;
  std::string path;
  Want want;
  bool entry_esp_matters = false;  // kCounterexample: only some entry stacks show it
  bool elsewhere = false;          // kCounterexample: only at a load address other than the base
};
void PrintTo(const Fixture &value, std::ostream *os) { *os << value.name; }

std::string Faulty(const char *name) { return fmt::format("{}/{}.efi", FAULTY_IMAGE_DIR, name); }
std::string Wrong(const char *name) { return fmt::format("{}/{}.efi", WRONG_IMAGE_DIR, name); }

// The shipped image with bit `bit` of the byte at `offset` flipped (when
// it is still `was`), in the test's temporary folder.
std::string Flipped(std::uint32_t offset, unsigned bit, std::uint8_t was) {
  std::ifstream in(S3WAKE_IMAGE_PATH, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (offset >= bytes.size() || static_cast<std::uint8_t>(bytes[offset]) != was) return "";  // the build moved
  bytes[offset] = static_cast<char>(bytes[offset] ^ (1u << bit));
  // Every process of this test writes it as it starts (ctest runs several at
  // once): written aside and renamed, it is never seen half written.
  const std::string path = fmt::format("{}flip_{:X}_{}.efi", ::testing::TempDir(), offset, bit);
  const std::string aside = fmt::format("{}.{}", path, ::getpid());
  std::ofstream(aside, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (std::rename(aside.c_str(), path.c_str()) != 0) return "";
  return path;
}

// `addl $20, %esp` made `orl $20, %esp`.
std::string StackFlip(std::uint32_t offset) { return Flipped(offset, 3, 0xC4); }

// clang-format off
const Fixture kFixtures[] = {
  // Built to break the PEIM contract, one way each.
  {"direct_out",            Faulty("direct_out"),            Want::kCounterexample},
  {"direct_in",             Faulty("direct_in"),             Want::kCounterexample},
  {"writes_global",         Faulty("writes_global"),         Want::kCounterexample},
  {"reads_boot_mode",       Faulty("reads_boot_mode"),       Want::kCounterexample},
  {"calls_io_read16",       Faulty("calls_io_read16"),       Want::kCounterexample},
  {"wrong_this",            Faulty("wrong_this"),            Want::kCounterexample},
  {"clobbers_ebx",          Faulty("clobbers_ebx"),          Want::kCounterexample},
  {"writes_caller_frame",   Faulty("writes_caller_frame"),   Want::kCounterexample},
  {"writes_below_esp",      Faulty("writes_below_esp"),      Want::kCounterexample},
  {"touches_file_handle",   Faulty("touches_file_handle"),   Want::kCounterexample},
  {"writes_services_table", Faulty("writes_services_table"), Want::kCounterexample},
  {"sets_direction_flag",   Faulty("sets_direction_flag"),   Want::kCounterexample},
  {"trusts_upper_eax",      Faulty("trusts_upper_eax"),      Want::kCounterexample},
  {"needs_relocation",      Faulty("needs_relocation"),      Want::kCounterexample},
  {"deep_stack",            Faulty("deep_stack"),            Want::kCounterexample},
  {"dead_code",             Faulty("dead_code"),             Want::kCounterexample},
  {"returns_not_ready",     Faulty("returns_not_ready"),     Want::kCounterexample},
  {"callee_pops",           Faulty("callee_pops"),           Want::kCounterexample},
  {"calls_on_callers_stack", Faulty("calls_on_callers_stack"), Want::kCounterexample},
  // A loop on every machine: the instruction bound stops the proof, which
  // claims nothing (UNDECIDED, exit 3); no machine returns to replay.
  {"never_returns",         Faulty("never_returns"),         Want::kNotProved},
  // The stdcall entry pops its own arguments.
  {"symbols_stdcall_entry", Wrong("symbols_stdcall_entry"),  Want::kCounterexample},
  // Wrong in the file only: the code is the module's, at the image's base.
  {"subsystem_10",          Wrong("subsystem_10"),           Want::kProved},
  {"data_section",          Wrong("data_section"),           Want::kProved},
  // The module reached through a table of its absolute address: right at
  // its base, wrong at any other load address, where the table still points
  // at the base and the read of it leaves the image. Marked relocation-free
  // or not, linked with the relocation the table needs or not: no image is
  // moved with its relocations applied here, as none is run with them.
  {"absolute_table",          Wrong("absolute_table"),          Want::kCounterexample, false, true},
  {"absolute_table_unmarked", Wrong("absolute_table_unmarked"), Want::kCounterexample, false, true},
  {"relocation_directory",    Wrong("relocation_directory"),    Want::kCounterexample, false, true},
  // Misbehaving on one machine: the sampled sweeps pass all but the last.
  {"resuspends_against_the_board", Wrong("resuspends_against_the_board"), Want::kCounterexample},
  {"arms_another_gpe",             Wrong("arms_another_gpe"),             Want::kCounterexample},
  {"resets_the_machine",           Wrong("resets_the_machine"),           Want::kCounterexample},
  {"takes_another_sleep_type",     Wrong("takes_another_sleep_type"),     Want::kCounterexample},
  {"allows_board_0x5a",            Wrong("allows_board_0x5a"),            Want::kCounterexample},
  // The two stack flips: wrong only where bit 2 or 4 of esp is set there.
  {"orl_after_the_pm1_en_write",  StackFlip(0x2D7), Want::kCounterexample, true},
  {"orl_after_the_pm1_cnt_write", StackFlip(0x2EB), Want::kCounterexample, true},
  // `pushl %esi` made `pushl %edi`: the first IoWrite8 is called with the
  // wrong This. The service still makes the access before the dispatch
  // stops, so the replay parts at the second access, where the proof must
  // say it does.
  {"pushes_edi_for_this",         Flipped(0x227, 0, 0x56), Want::kCounterexample},
};
// clang-format on

class ProofFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(ProofFixtureTest, RefusedWithAMachineThatReplays) {
  const Fixture &f = GetParam();
  ASSERT_FALSE(f.path.empty()) << "the shipped build moved: find the flip again";
  auto proof = prover::ProveImageFile(f.path);
  ASSERT_TRUE(static_cast<bool>(proof)) << llvm::toString(proof.takeError());
  const std::string stopped =
      proof->Stopped ? fmt::format("{} at RVA {:#x}: {}", prover::StopToken(proof->Stopped->Why), proof->Stopped->Rva,
                                   proof->Stopped->Instruction)
                     : "";
  switch (f.want) {
    case Want::kProved: {
      EXPECT_EQ(proof->Result, prover::Answer::kProved) << stopped;
      // The file is what is wrong: check says so.
      auto report = image_check::CheckImage(f.path);
      ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
      EXPECT_FALSE(report->Passed());
      return;
    }
    case Want::kNotProved:
      EXPECT_NE(proof->Result, prover::Answer::kProved);
      return;
    case Want::kCounterexample: break;
  }
  ASSERT_EQ(proof->Result, prover::Answer::kDisproved) << prover::AnswerToken(proof->Result) << " " << stopped;
  ASSERT_TRUE(proof->Counter.has_value());
  const prover::Counterexample &ce = *proof->Counter;
  EXPECT_EQ(ce.EntryEspMatters, f.entry_esp_matters)
      << fmt::format("entry esp {:#010x}", ce.EntryEsp);
  ASSERT_TRUE(ce.Replayable);

  // The machine as `dispatch` runs it: its options, its entry esp when it
  // matters.
  MachineConfig machine = ce.Machine;
  if (ce.EntryEspMatters) machine.EntryEsp = ce.EntryEsp;
  EXPECT_EQ(ce.LoadAddress != proof->ImageBase, f.elsewhere) << fmt::format("load address {:#010x}", ce.LoadAddress);
  RunnerOptions at;
  if (ce.LoadAddress != proof->ImageBase) at.LoadAddress = ce.LoadAddress;
  auto run = simulator::RunDispatch(f.path, machine, at);
  ASSERT_TRUE(static_cast<bool>(run)) << llvm::toString(run.takeError());
  sweep::Dispatched replayed;
  replayed.Result = run->Dispatch.Result;
  replayed.ReEnteredS3 = run->Dispatch.ReEnteredS3;
  const auto parted = sweep::FirstDisagreement(replayed, sweep::Expected(machine));
  ASSERT_TRUE(parted.has_value()) << "the replay does what the data sheet says";
  ASSERT_TRUE(ce.First.has_value());
  EXPECT_EQ(sweep::DisagreementToken(parted->What), std::string(sweep::DisagreementToken(ce.First->What)));
  if (parted->What == sweep::Disagreement::Field::kAccess && ce.First->What == sweep::Disagreement::Field::kAccess) {
    EXPECT_EQ(parted->Access, ce.First->Access);
  }
  if (f.elsewhere) {
    // At the base the same machine shows nothing: the proof there holds.
    auto at_base = simulator::RunDispatch(f.path, machine, {});
    ASSERT_TRUE(static_cast<bool>(at_base));
    sweep::Dispatched d{at_base->Dispatch.Result, at_base->Dispatch.ReEnteredS3};
    EXPECT_FALSE(sweep::FirstDisagreement(d, sweep::Expected(machine)).has_value());
    ASSERT_FALSE(proof->LoadAddresses.empty());
    EXPECT_EQ(proof->LoadAddresses.front().LoadAddress, proof->ImageBase);
    EXPECT_EQ(proof->LoadAddresses.front().Result, prover::Answer::kProved);
  }
  if (f.entry_esp_matters) {
    // At the emulator's own entry esp the same machine shows nothing.
    MachineConfig own = ce.Machine;
    auto at_own = simulator::RunDispatch(f.path, own, at);
    ASSERT_TRUE(static_cast<bool>(at_own));
    sweep::Dispatched d{at_own->Dispatch.Result, at_own->Dispatch.ReEnteredS3};
    EXPECT_FALSE(sweep::FirstDisagreement(d, sweep::Expected(own)).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProofFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto &info) { return std::string(info.param.name); });

nlohmann::json Json(const ToolRun &run) {
  const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << run.out << run.err;
  return j;
}

// What a user has in hand: the report's Replay line and the machine file
// `-o` wrote, each run by `dispatch` as the tool's own command line. Both
// run the image where the proof found it breaks, and part from the data
// sheet where the proof says; at its base the same machine keeps to it.
TEST(ProofReplay, TheReplayLineAndTheMachineFileRunTheImageAtTheCounterexamplesLoadAddress) {
  TestFolder folder("proof_replay");
  const std::string tool = S3WAKE_TOOL_PATH, image = Wrong("absolute_table");
  const std::string machine_file = (folder.Path() / "machine.json").string();
  const ToolRun proved = folder.Run(tool + " --json prove " + image + " -o " + machine_file);
  ASSERT_EQ(proved.exit_code, 1) << proved.err;
  const nlohmann::json ce = Json(proved)["counterexample"];
  ASSERT_TRUE(ce.is_object());
  EXPECT_EQ(ce["load_address"], "0x10000000");  // the first address a loader may move it to
  ASSERT_EQ(ce["disagreement"]["field"], "access");
  const int parted_at = ce["disagreement"]["access"].get<int>();
  EXPECT_TRUE(ce["disagreement"]["values"][0].is_null()) << "the image makes no access there";
  EXPECT_THAT(ReadText(machine_file), ::testing::HasSubstr("\"load_address\": \"0x10000000\""));

  const ToolRun table = folder.Run(tool + " prove " + image);
  const std::string marker = "Replay:  s3wake dispatch ";
  const auto at = table.out.find(marker);
  ASSERT_NE(at, std::string::npos) << table.out;
  const std::string options = table.out.substr(at + marker.size(), table.out.find('\n', at) - at - marker.size());
  EXPECT_THAT(options, ::testing::EndsWith("--load-address 0x10000000"));

  for (const std::string &replay : {tool + " --json dispatch " + options, tool + " --json dispatch --machine " + machine_file + " " + image}) {
    SCOPED_TRACE(replay);
    const ToolRun run = folder.Run(replay);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const nlohmann::json d = Json(run);
    EXPECT_EQ(d["load_address"], "0x10000000");
    // The dispatch makes fewer accesses than the access the proof parts at:
    // that one is the data sheet's alone.
    EXPECT_EQ(d["dispatch"]["accesses"].size(), static_cast<std::size_t>(parted_at - 1));
    EXPECT_EQ(d["dispatch"]["end"], "faulted");
    EXPECT_EQ(d["dispatch"]["contract"]["breaches"][0]["breach"], "memory_read");
    EXPECT_EQ(d["dispatch"]["contract"]["breaches"][0]["address"], "0xFFFC0300");  // the table, at the base
  }
  const std::string at_base = options.substr(0, options.find(" --load-address"));
  const ToolRun base = folder.Run(tool + " --json dispatch " + image + at_base.substr(at_base.find(' ')));
  EXPECT_EQ(base.exit_code, 0) << base.err;
  EXPECT_EQ(Json(base)["load_address"], "0xFFFC0000");
}

}  // namespace
}  // namespace s3wake::testing
