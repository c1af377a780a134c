// The scripts answer as the tool does: usage for --help and -h with exit 0,
// one line on stderr and exit 2 for an option they do not know, before
// they install, build or boot anything. Each runs with a PATH whose first
// folder holds stand-ins for every program a script starts (bash for the
// scripts it calls, cmake, QEMU, apt): a stand-in notes that it ran and
// fails, so a script that got past its options is seen.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using s3wake::testing::ToolRun;

const char *const kScripts[] = {"boot.sh",  "bench.sh",           "fuzz.sh",           "test.sh",
                                "build.sh", "waveform_picture.sh", "build-test-bed.sh", "platform-build.sh"};

class ScriptOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(stand_ins_);
    for (const char *program : {"bash", "cmake", "ctest", "ninja", "make", "qemu-system-i386", "qemu-system-x86_64",
                                "apt-get", "apt-cache", "dpkg-query", "dpkg-source", "sudo", "tee", "flock", "Xvfb",
                                "gtkwave", "mkfifo"}) {
      const fs::path path = folder_.Write("stand-ins/" + std::string(program),
                                          "#!/bin/sh\necho \"$0 $*\" >>" + ran_.string() + "\nexit 97\n");
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  // `script` from the source tree, as a user runs it: by bash, from the
  // top of the tree.
  ToolRun Script(const std::string &script, const std::string &args) const {
    return folder_.Run("cd " + std::string(SOURCE_DIR) + " && PATH=" + stand_ins_.string() + ":$PATH " +
                       std::string(REAL_BASH) + " scripts/" + script + " " + args);
  }

  // What the stand-ins noted, and none of it left for the next run.
  std::string Ran() const {
    std::string noted = s3wake::testing::ReadText(ran_);
    fs::remove(ran_);
    return noted;
  }

  s3wake::testing::TestFolder folder_{"s3wake_script_options"};
  const fs::path stand_ins_ = folder_.Path() / "stand-ins";
  const fs::path ran_ = folder_.Path() / "ran.log";
};

TEST_F(ScriptOptionsTest, HelpIsUsageOnStandardOutput) {
  for (const char *script : kScripts) {
    SCOPED_TRACE(script);
    const ToolRun help = Script(script, "--help");
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith(std::string("usage: bash scripts/") + script));
    EXPECT_THAT(help.out, HasSubstr("-h, --help"));
    EXPECT_EQ(help.err, "");
    const ToolRun h = Script(script, "-h");
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.out, help.out);
    EXPECT_EQ(Ran(), "") << "it went on past --help";
  }
}

struct BadCase {
  const char *Script;
  const char *Args;
  const char *Says;  // after "<script>: error: "
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.Script << " " << c.Args; }

class BadScriptOptionTest : public ScriptOptionsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadScriptOptionTest, OneLineOnStderrAndExit2BeforeAnythingRuns) {
  const BadCase &c = GetParam();
  const ToolRun run = Script(c.Script, c.Args);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith(std::string(c.Script) + ": error: " + c.Says));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(Ran(), "") << "it went on past a bad option";
}

// clang-format off
const BadCase kBadCases[] = {
  {"boot.sh",  "--bogus",                 "unknown option --bogus (bash scripts/boot.sh --help lists them)"},
  {"boot.sh",  "--test-bd",               "unknown option --test-bd"},
  {"boot.sh",  "S3WAKE_SANITIZE=ON",           "unexpected argument 'S3WAKE_SANITIZE=ON'"},
  {"boot.sh",  "--os --test-bed",         "--os and --test-bed are two different runs; give one"},
  {"boot.sh",  "--cycles 3",              "--cycles goes with --os"},
  {"boot.sh",  "--os --cycles 100",       "--cycles: '100' is not a whole number from 1 to 99"},
  {"boot.sh",  "--os --cycles",           "--cycles needs a number"},
  {"boot.sh",  "--board-answers 00,10",   "--board-answers goes with --test-bed"},
  {"bench.sh", "--bogus",                 "unknown option --bogus (bash scripts/bench.sh --help lists them)"},
  {"bench.sh", "--only gpu",              "--only takes cpu or resume, not 'gpu'"},
  {"bench.sh", "cpu",                     "unexpected argument 'cpu'"},
  {"fuzz.sh",  "--bogus",                 "unknown option --bogus (bash scripts/fuzz.sh --help lists them)"},
  {"fuzz.sh",  "ten",                     "SECONDS must be a whole number, not 'ten'"},
  {"fuzz.sh",  "10 20",                   "one argument at most, SECONDS or --build; 2 given (10 20)"},
  {"test.sh",  "--bogus",                 "unknown option --bogus (bash scripts/test.sh --help lists them)"},
  {"test.sh",  "all",                     "unexpected argument 'all'"},
  {"test.sh",  "--only",                  "--only takes host or qemu"},
  {"test.sh",  "--only gpu",              "--only takes host or qemu, not 'gpu'"},
  {"test.sh",  "--build host",            "--build takes no argument, not 'host'"},
  {"test.sh",  "--only host qemu",        "one option at most, --build or --only host|qemu; 3 arguments given (--only host qemu)"},
  {"build.sh", "--bogus",                 "unknown option --bogus (bash scripts/build.sh --help lists them)"},
  {"build.sh", "S3WAKE_SANITIZE=ON",           "unexpected argument 'S3WAKE_SANITIZE=ON'"},
  {"waveform_picture.sh", "--bogus",      "unknown option --bogus (bash scripts/waveform_picture.sh --help lists them)"},
  {"build-test-bed.sh", "--bogus",        "unknown option --bogus (bash scripts/build-test-bed.sh --help lists them)"},
  {"build-test-bed.sh", "--dry-run now",  "unexpected argument 'now'"},
  {"platform-build.sh", "--bogus",        "unknown option --bogus (bash scripts/platform-build.sh --help lists them)"},
  {"platform-build.sh", "--dry-run firmware", "unexpected argument 'firmware'"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, BadScriptOptionTest, ::testing::ValuesIn(kBadCases), [](const auto &info) {
  std::string name = std::string(info.param.Script) + "_" + info.param.Args;
  for (char &c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The default boot sends QEMU's trace through a FIFO into `s3wake
// qemu-trace` as it comes, and keeps none of it: a boot to the shell traces
// over a hundred megabytes. The stand-in QEMU checks that its -D file is a
// FIFO, writes 4 MiB of trace into it and the shell's prompt to serial, and
// waits to be stopped; the stand-in tool counts what reached it.
TEST_F(ScriptOptionsTest, TheDefaultBootStreamsItsTraceAndKeepsNone) {
  const fs::path boot_stand_ins = folder_.Path() / "boot-stand-ins";
  const fs::path build = folder_.Path() / "build";
  const fs::path notes = folder_.Path() / "boot-notes";
  const auto stand_in = [&](const fs::path &path, const std::string &body) {
    fs::create_directories(path.parent_path());
    folder_.Write(fs::relative(path, folder_.Path()).string(), "#!" + std::string(REAL_BASH) + "\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  };
  stand_in(boot_stand_ins / "bash",
           "[[ $1 == scripts/install-deps.sh ]] && exit 0\nexec " + std::string(REAL_BASH) + " \"$@\"\n");
  stand_in(boot_stand_ins / "cmake", "exit 0\n");
  stand_in(boot_stand_ins / "qemu-system-i386",
           "while (($#)); do\n"
           "  case $1 in -D) trace=$2; shift ;; -serial) serial=${2#file:}; shift ;; esac; shift\n"
           "done\n"
           "[[ -p $trace ]] && echo fifo >>" + notes.string() + " || echo \"not a fifo: $trace\" >>" +
               notes.string() + "\n"
           "head -c 4194304 /dev/zero | tr '\\0' 'x' >\"$trace\"\n"
           "echo 'Shell> ' >\"$serial\"\n"
           "exec sleep 30\n");
  stand_in(build / "s3wake", "echo \"read $(wc -c) bytes\" >>" + notes.string() + "\necho 'the report'\n");

  const ToolRun run = folder_.Run("cd " + std::string(SOURCE_DIR) + " && PATH=" + boot_stand_ins.string() +
                                  ":$PATH S3WAKE_BUILD_DIR=" + build.string() + " " + std::string(REAL_BASH) +
                                  " scripts/boot.sh");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("the report"));
  EXPECT_THAT(run.out, HasSubstr("Serial, after "));
  EXPECT_EQ(s3wake::testing::ReadText(notes), "fifo\nread 4194304 bytes\n");
  // What stays behind is small: the logs and the variable store, no trace.
  std::uintmax_t kept = 0;
  for (const auto &entry : fs::recursive_directory_iterator(build / "boot")) {
    EXPECT_FALSE(entry.is_fifo()) << entry.path();
    if (entry.is_regular_file() && entry.path().filename() != "vars.fd") kept += entry.file_size();
  }
  EXPECT_LT(kept, 4096u) << "the trace, or some of it, was kept";
}

}  // namespace
