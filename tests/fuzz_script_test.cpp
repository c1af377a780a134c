// scripts/fuzz.sh without libFuzzer: the script runs from a copy of the
// clone whose build/fuzz holds stand-in fuzzers (each notes when it starts
// and ends, sleeps its while, and crashes when told to, leaving a reproducer
// where -artifact_prefix says), and cmake and install-deps.sh do nothing.
// What the tests see: the targets' lines, in the order they end; how many
// run at once; that a crash stops the run at once with status 1, naming
// its reproducer, and stops the fuzzers still running (each notes its
// stop); that a build with no fuzzer listed fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using s3wake::testing::ReadText;
using s3wake::testing::TestFolder;
using s3wake::testing::ToolRun;

struct FuzzCase {
  const char *Name;
  int Jobs;
  const char *Sleeps;  // seconds for targets a, b, c
  const char *Crash;   // the target that crashes, or ""
  int Exit;
  std::string Out;
  std::string Started;  // the targets that started (those started together note it in any order)
  std::string Ended;    // those that ran their while, in order of their end
  int MostAtOnce;
  std::string Err;  // the first line of stderr
  std::string Stopped = "";  // those stopped while they ran
  const char *Listed = "a\nb\nc\n";  // the build's list of targets; null: no list
};

void PrintTo(const FuzzCase &c, std::ostream *os) { *os << c.Name; }

class FuzzScriptTest : public ::testing::TestWithParam<FuzzCase> {};

std::string Block(const std::string &target) {
  return "== " + target + ": 7s\n#100 DONE cov: 12 ft: 34 corp: 5/" + target + "\nstat::number_of_executed_units: 100\n";
}

TEST_P(FuzzScriptTest, RunsEachTargetItsTimeAndStopsAtACrash) {
  const FuzzCase &c = GetParam();
  TestFolder folder("fuzz_script");
  const fs::path clone = folder.Path() / "clone", bin = folder.Path() / "bin", events = folder.Path() / "events";
  const auto executable = [](const fs::path &path, const std::string &body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "#!/bin/bash\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  };
  fs::create_directories(clone / "scripts");
  fs::copy_file(fs::path(SOURCE_DIR) / "scripts" / "fuzz.sh", clone / "scripts" / "fuzz.sh");
  executable(clone / "scripts" / "install-deps.sh", "exit 0\n");
  executable(bin / "cmake", "exit 0\n");
  fs::create_directories(clone / "build" / "fuzz");
  if (c.Listed != nullptr) std::ofstream(clone / "build" / "fuzz" / "fuzz_targets.txt") << c.Listed;
  std::istringstream sleeps(c.Sleeps);
  for (const char *target : {"a", "b", "c"}) {
    std::string sleep;
    sleeps >> sleep;
    executable(clone / "build" / "fuzz" / "fuzz" / (std::string(target) + "_fuzzer"),
               "[ \"$1\" = -max_total_time=7 ] || exit 97\n"
               "echo \"start " + std::string(target) + "\" >>" + events.string() + "\n"
               "trap 'kill $! 2>/dev/null; echo \"stopped " + std::string(target) + "\" >>" + events.string() +
               "; exit 143' TERM\n"
               "sleep " + sleep + " & wait $!\n"
               "if [ " + target + " = '" + c.Crash + "' ]; then\n"
               "  for a; do case $a in -artifact_prefix=*) touch \"${a#*=}crash-" + target + "\" ;; esac; done\n"
               "  echo '==1== ERROR: libFuzzer: deadly signal'; exit 1\n"
               "fi\n"
               "echo '#50 pulse'; echo '#100 DONE cov: 12 ft: 34 corp: 5/" + target + "'\n"
               "echo 'stat::number_of_executed_units: 100'\n"
               "echo \"end " + target + "\" >>" + events.string() + "\n");
  }
  const ToolRun run = folder.Run("cd " + clone.string() + " && PATH=" + bin.string() + ":$PATH FUZZ_JOBS=" +
                                 std::to_string(c.Jobs) + " bash scripts/fuzz.sh 7");
  EXPECT_EQ(run.exit_code, c.Exit) << run.err;
  EXPECT_EQ(run.out, c.Out);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.Err);
  // What ran, and how many at once.
  std::istringstream lines(ReadText(events));
  std::string what, target, started, ended, stopped;
  int now = 0, most = 0;
  while (lines >> what >> target) {
    (what == "start" ? started : what == "end" ? ended : stopped) += target;
    now += what == "start" ? 1 : -1;
    most = std::max(most, now);
  }
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, c.Started);
  EXPECT_EQ(ended, c.Ended);
  EXPECT_EQ(stopped, c.Stopped);
  EXPECT_EQ(most, c.MostAtOnce);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FuzzScriptTest,
    ::testing::Values(
        FuzzCase{"OneAfterAnother", 1, "0.1 0.1 0.1", "", 0, Block("a") + Block("b") + Block("c"), "abc", "abc", 1, ""},
        // Each target's lines when it ends: b and c end while a runs.
        FuzzCase{"TwoAtATime", 2, "2.5 0.2 0.8", "", 0, Block("b") + Block("c") + Block("a"), "abc", "bca", 2, ""},
        FuzzCase{"AllAtOnce", 3, "2.5 1.4 0.3", "", 0, Block("c") + Block("b") + Block("a"), "abc", "cba", 3, ""},
        // A crash ends the run: the targets after it never start, and one
        // still running is stopped (b sleeps far longer than the run).
        FuzzCase{"ACrashStopsTheRun", 1, "0.1 0.1 0.1", "b", 1, Block("a") + "== b: 7s\n", "ab", "a", 1,
                 "fuzz.sh: b failed; reproducer: build/fuzz/crashes/b/crash-b (log: build/fuzz/b.log)\n"},
        FuzzCase{"ACrashStopsTheOthers", 2, "0.2 30 0.1", "a", 1, "== a: 7s\n", "ab", "", 2,
                 "fuzz.sh: a failed; reproducer: build/fuzz/crashes/a/crash-a (log: build/fuzz/a.log)\n", "b"},
        // A build that lists no fuzzer fails the run rather than pass it.
        FuzzCase{"NoListFails", 1, "0.1 0.1 0.1", "", 1, "", "", "", 0,
                 "fuzz.sh: error: build/fuzz/fuzz_targets.txt: no such file: the build lists no fuzzers\n", "",
                 nullptr},
        FuzzCase{"AnEmptyListFails", 1, "0.1 0.1 0.1", "", 1, "", "", "", 0,
                 "fuzz.sh: error: build/fuzz/fuzz_targets.txt names no fuzzer\n", "", "\n"},
        // A number of jobs that is none is refused before anything runs.
        FuzzCase{"RefusesNoJobs", 0, "0.1 0.1 0.1", "", 2, "", "", "", 0,
                 "fuzz.sh: error: FUZZ_JOBS must be a whole number from 1, not '0'\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
