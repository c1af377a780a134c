// s3wake as a user runs it: its tables, its scenario cycle, its diff,
// its JSON, and one clear line and a non-zero exit for every bad input.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string DiffArgs(const std::string &a, const std::string &b) {
  return "diff " + a + " " + b;
}

struct SimRun {
  int exit_code;
  std::string out, err;
};

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("s3wake_sim_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SimRun Sim(const std::string &args) {
    const fs::path out = dir_ / "out", err = dir_ / "err";
    const std::string command = std::string(S3WAKE_SIM_PATH) + " " + args + " >" + out.string() +
                                " 2>" + err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

  fs::path WriteFile(const std::string &name, const std::string &bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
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
  const SimRun run = Sim("dispatch --sleep-type-byte 0x00 --board 00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *row : kNormalBootRows) EXPECT_THAT(run.out, HasSubstr(row));
  EXPECT_THAT(run.out, Not(HasSubstr("  17  ")));
  EXPECT_THAT(run.out, HasSubstr("Outcome:      boot continues"));
  EXPECT_THAT(run.out, HasSubstr("Returned:     EFI_SUCCESS"));
  EXPECT_THAT(run.out, ContainsRegex("Instructions: [1-9][0-9]*"));
  EXPECT_THAT(run.out, ContainsRegex("Stack:        [1-9][0-9]* bytes"));
}

TEST_F(SimulatorTest, S3ResumeWithConsentReEntersS3) {
  const SimRun run = Sim("dispatch --sleep-type-byte 0x0C --board 0x00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *row : kReSuspendRows) EXPECT_THAT(run.out, HasSubstr(row));
  EXPECT_THAT(run.out, HasSubstr("Outcome:      re-entered S3"));
}

TEST_F(SimulatorTest, ScenarioCyclesUntilTheBoardForbids) {
  const SimRun run = Sim("scenario --wake gpe6:00 --wake gpe6:EF --wake gpe6:10 --wake gpe6:00");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> outcomes;
  for (const std::string &line : Lines(run.out)) {
    if (line.rfind("Outcome:", 0) == 0) outcomes.push_back(line);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Outcome:      re-entered S3",
                                                "Outcome:      re-entered S3",
                                                "Outcome:      boot continues"}));
  EXPECT_THAT(run.out, HasSubstr("Wake 3: GPE 6 wakes the machine; board answers 0x10. Dispatch 3:"));
  EXPECT_THAT(run.out, HasSubstr("The boot goes on after wake 3."));
  EXPECT_THAT(run.out, Not(HasSubstr("Wake 4")));
}

TEST_F(SimulatorTest, ScenarioOnlyGpe6WakesAfterAReSuspend) {
  // The OS armed GPE 3 too; the module leaves GPE 6 alone enabled.
  const SimRun run = Sim("scenario --gpe0-en 0x48 --wake gpe3:00 --wake gpe3:00 --wake pwrbtn:FF");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Wake 1: GPE 3 wakes the machine"));
  EXPECT_THAT(run.out, HasSubstr("Wake 2: GPE 3 — not enabled; the machine sleeps on."));
  EXPECT_THAT(run.out, HasSubstr("Wake 3: power button wakes the machine; board answers 0xFF."));
  EXPECT_THAT(run.out, HasSubstr("The boot goes on after wake 3."));
}

TEST_F(SimulatorTest, JsonGivesOneObjectPerDispatch) {
  const SimRun run = Sim("scenario --json --wake gpe6:00 --wake gpe6:none");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["outcome"], "re-entered S3");
  EXPECT_EQ(first["accesses"].size(), 20u);
  EXPECT_EQ(first["accesses"][19]["op"], "IoWrite16");
  EXPECT_EQ(first["accesses"][19]["port"], 0x804);
  EXPECT_EQ(first["accesses"][19]["value"], 0x2C00);
  EXPECT_EQ(first["accesses"][19]["register"], "PM1_CNT");
  EXPECT_EQ(second["outcome"], "boot continues");
  EXPECT_TRUE(second["machine"]["board_status"].is_null());
  EXPECT_EQ(second["status"], "EFI_SUCCESS");
  EXPECT_THAT(second["faults"], IsEmpty());
}

TEST_F(SimulatorTest, DiffOfAnImageWithItselfAgrees) {
  const SimRun run = Sim(DiffArgs(S3WAKE_IMAGE_PATH, S3WAKE_IMAGE_PATH));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The images agree on all 65752 dispatches compared."));
}

TEST_F(SimulatorTest, DiffFindsAnAlteredSelectByte) {
  // Patch `push 0x13` (board select 2) to `push 0x14` in a copy.
  std::string bytes = ReadFile(S3WAKE_IMAGE_PATH);
  const auto at = bytes.find(std::string("\x6A\x13", 2));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = 0x14;
  const fs::path altered = WriteFile("altered.efi", bytes);
  const SimRun run = Sim(DiffArgs(S3WAKE_IMAGE_PATH, altered.string()) + " --max-reports 1");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("first difference at access #15"));
  EXPECT_THAT(run.out, HasSubstr(">  15  IoWrite8   0x1202 <- 0x13        IoWrite8   0x1202 <- 0x14"));
  EXPECT_THAT(run.out, HasSubstr("The images differ on 65752 of 65752 dispatches compared (first 1 shown)."));
}

struct BadInput {
  const char *name;
  std::string args;
  const char *message;
};
void PrintTo(const BadInput &value, std::ostream *os) { *os << value.name; }

class SimulatorBadInputTest : public SimulatorTest,
                              public ::testing::WithParamInterface<BadInput> {};

TEST_P(SimulatorBadInputTest, OneLineErrorAndExit2) {
  std::string args = GetParam().args;
  // Files the cases refer to, made fresh in the test's folder.
  const std::string image = ReadFile(S3WAKE_IMAGE_PATH);
  for (const auto &[token, bytes] :
       {std::pair<std::string, std::string>{"@TRUNCATED", image.substr(0, 300)},
        {"@TEXT", "not an image at all\n"},
        {"@EMPTY", ""}}) {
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
  {"MissingFile",     "--image /nonexistent/x.efi info",              "No such file or directory"},
  {"Directory",       "--image / info",                               "/"},
  {"TruncatedImage",  "--image @TRUNCATED info",                      "not a PE/COFF image"},
  {"TextFile",        "--image @TEXT dispatch",                       "not a PE/COFF image"},
  {"EmptyFile",       "--image @EMPTY dispatch",                      "not a PE/COFF image"},
  {"Pe32PlusImage",   std::string("--image ") + PE32PLUS_IMAGE_PATH + " info", "not an IA-32 PE32 image"},
  {"BaseTooLarge",    "dispatch --pm1-cnt-base 0x10000",              "--pm1-cnt-base"},
  {"NegativeBase",    "dispatch --gpe0-base -1",                      "--gpe0-base"},
  {"SleepByteTooLarge", "dispatch --sleep-type-byte 256",             "--sleep-type-byte"},
  {"BoardNotHex",     "dispatch --board zz",                          "--board: board status 'zz'"},
  {"BoardTooLarge",   "dispatch --board 0x100",                       "--board: board status '0x100'"},
  {"NotANumber",      "dispatch --pm1-evt-base eight",                "--pm1-evt-base"},
  {"UnknownOption",   "dispatch --bogus",                             "--bogus"},
  {"NoSubcommand",    "",                                             "subcommand"},
  {"BadWake",         "scenario --wake gpe6",                         "wake 'gpe6'"},
  {"GpeOutOfRange",   "scenario --wake gpe32:00",                     "GPE number out of range"},
  {"WakeBoardBad",    "scenario --wake pwrbtn:1FF",                   "wake 'pwrbtn:1FF': board status"},
  {"DiffOneImage",    "diff only-one.efi",                            "images"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Inputs, SimulatorBadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
