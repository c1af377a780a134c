// s3wake qemu-trace, run as a user runs it, on the captured snippet and on
// copies of it with one fault each.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;

using VerbRun = s3wake::testing::ToolRun;

// The one way these tests read a file, whether it holds text or an image: the PE image and the
// .ffs file come through here as well, so the result may hold zero bytes.
std::string ReadFile(const fs::path &path) { return s3wake::testing::ReadText(path); }

// Makes the faulty copy of a log. `text` is taken by value, so the caller's snippet stays as it
// was. An empty `to` deletes the match.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
  // Only the first match is changed, so `from` has to be long enough to pick out the intended
  // line. A `from` that is not found fails the test but hands the text back unchanged, and the
  // caller still runs on it.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class QemuTraceVerbTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on to compare results
  // from an empty snippet.
  void SetUp() override {
    snippet_ = ReadFile(TRACE_SNIPPET);
    ASSERT_FALSE(snippet_.empty());
  }

  VerbRun S3wake(const std::string &args) { return folder_.Run(std::string(S3WAKE_PATH) + " " + args); }
  // `options` is joined straight onto the path, so it must begin with a space. The fixed name
  // trace.log matters: the error texts expected below contain it, and the stream test reads the
  // file that an earlier call left behind.
  VerbRun QemuTrace(const std::string &log_text, const std::string &options = "") {
    return S3wake("qemu-trace " + folder_.Write("trace.log", log_text).string() + options);
  }

  // Must stay declared before dir_, whose initializer calls folder_.Path(): members are
  // initialized in the order they are declared.
  s3wake::testing::TestFolder folder_{"s3wake_qemu_trace"};
  const fs::path &dir_ = folder_.Path();
  std::string snippet_;
};

TEST_F(QemuTraceVerbTest, ShowsTheDispatchWithRegisterNamesAndWhatNeverReachedTheBus) {
  const VerbRun r = QemuTrace(snippet_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A row that ends in \n also pins the end of its printed line; the others leave open what
  // follows them.
  for (const char *row : {
           "== Dispatch 1: QEMU trace lines 8..22 ==",
           "Machine: PM1_EVT_BLK 0xFFFF, PM1_CNT_BLK 0xFFFF, GPE0_BLK 0xFFFF, sleep-type byte 0xFF, board none",
           "    1  IoWrite8       8  0x0CD6   0x60        PM I/O index\n",
           "   12  IoRead8        8  0x0CD7   0xFF        PM I/O data [0x69] GPE0_BLK 15:8\n",
           "   13  IoRead8        8  0x10000  0xFF",
           "   16  IoRead8        8  0x1203   0xFF        board status\n",
           "Outcome:      returned 0x00000000 (EFI_SUCCESS); boot continues\n",
           "Not on the bus: access 13 (port 0x10000",
       }) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n---\n" << r.out;
  }
  EXPECT_EQ(r.out.find("== Dispatch 2"), std::string::npos);
}

TEST_F(QemuTraceVerbTest, CountsEveryDispatch) {
  // Line numbers run on through the whole log. The snippet has 27 lines, so the second copy's
  // dispatch is at 8 + 27 = 35 to 22 + 27 = 49.
  const VerbRun r = QemuTrace(snippet_ + snippet_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("== Dispatch 2: QEMU trace lines 35..49 =="), std::string::npos) << r.out;
}

// The same report whether the log is a file, standard input, or a FIFO that
// another process is still writing.
TEST_F(QemuTraceVerbTest, ReadsAStreamAsItReadsAFile) {
  // Besides giving the report to compare with, this run writes the trace.log that both commands
  // below read.
  const VerbRun from_file = QemuTrace(snippet_ + snippet_);
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  const std::string log = (dir_ / "trace.log").string(), fifo = (dir_ / "trace.fifo").string();
  const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
  const std::string verb = std::string(S3WAKE_PATH) + " qemu-trace ";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In the FIFO command the verb has to start in the background first, since opening a FIFO for
  // reading waits for a writer and cat only comes after it. `wait $verb` makes the shell exit with
  // the verb's status instead of cat's.
  const struct {
    const char *Name;
    std::string Command;
  } sources[] = {
      {"standard input", verb + "- <" + log + " >" + out + " 2>" + err},
      {"a FIFO", "sh -c '" + verb + fifo + " >" + out + " 2>" + err + " </dev/null & verb=$!; cat " + log + " >" +
                     fifo + "; wait $verb'"},
  };
  for (const auto &source : sources) {
    SCOPED_TRACE(source.Name);
    // std::system gives a wait status, not an exit code, hence the two macros.
    const int status = std::system(source.Command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err);
    // The same report but for the line that names where the log came from.
    const auto after_log = [](const std::string &text) { return text.substr(text.find('\n') + 1); };
    // Output without any newline is compared whole: npos + 1 wraps round to 0.
    EXPECT_EQ(after_log(ReadFile(out)), after_log(from_file.out));
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(ReadFile(out).rfind("Log:    ", 0), 0u);
  }
}

TEST_F(QemuTraceVerbTest, EachFaultIsOneLineAndItsExitStatus) {
  struct Case {
    const char *Name;
    std::string Log;
    int Exit;
    const char *Says;
  };
  const std::string pm1_cnt_hi = "addr 0xcd6 value 0x63 size 1 name 'io'\n";
  // The snippet on a machine whose blocks sit at 0x0600/0x0604/0x0620 and
  // that resumes from S3 with a board that allows the re-suspend: the
  // image's re-suspend writes, which the bus never shows.
  std::string resuming = snippet_;
  for (const char *byte : {"0x0", "0x6", "0x4", "0x6", "0x20", "0x6"}) {
    resuming = Replace(resuming, "addr 0xcd7 value 0xffffffffffffffff",
                       std::string("addr 0xcd7 value ") + byte);
  }
  resuming = Replace(resuming, "memory_region_ops_write cpu 0 mr 0x55b447a5eee0 addr 0x1201",
                     "memory_region_ops_read cpu 0 mr 0x1 addr 0x605 value 0xc size 1 name 'acpi-cnt'\n"
                     "memory_region_ops_write cpu 0 mr 0x55b447a5eee0 addr 0x1201");
  resuming = Replace(resuming, "addr 0x1203 value 0xffffffffffffffff", "addr 0x1203 value 0x0");
  const Case cases[] = {
      // A board probe is the module's only with both select bytes right:
      // one written wrong is some other code's, not a dispatch that differs.
      {"second board select changed", Replace(snippet_, "addr 0x1202 value 0x13", "addr 0x1202 value 0x14"), 1,
       "line 8: 0x60 written to 0xCD6, but what follows is not the start of a dispatch of the module"},
      {"first board select changed", Replace(snippet_, "addr 0x1201 value 0xff", "addr 0x1201 value 0xfe"), 1,
       "line 8: 0x60 written to 0xCD6, but what follows is not the start of a dispatch of the module"},
      {"board status read at another port", Replace(snippet_, "addr 0x1203 value", "addr 0x1204 value"), 1,
       "not the start of a dispatch of the module"},
      {"re-suspend missing from the bus", resuming, 1,
       "line 8: access 17 of the dispatch: QEMU's bus shows IoRead32   0x0CF8 -> 0x00000000 (line 24) where the "
       "image makes IoWrite32  0x0620 <- 0xFFFFFFFF"},
      {"an access in between", Replace(snippet_, "addr 0x1201 value 0xff size 1 name 'io'\n",
                                       "addr 0x1201 value 0xff size 1 name 'io'\n"
                                       "memory_region_ops_read cpu 0 mr 0x1 addr 0x80 value 0x0 size 1 name 'io'\n"),
       1, "not the start of a dispatch of the module"},
      {"board status read as a write", Replace(snippet_, "memory_region_ops_read cpu 0 mr 0x55b447a5eee0 addr 0x1203",
                                               "memory_region_ops_write cpu 0 mr 0x55b447a5eee0 addr 0x1203"),
       1, "not the start of a dispatch of the module"},
      {"index write missing",
       Replace(snippet_, "memory_region_ops_write cpu 0 mr 0x55b447a5eee0 " + pm1_cnt_hi, ""), 1,
       "not the start of a dispatch of the module"},
      {"never dispatched", Replace(snippet_, "addr 0xcd6 value 0x60", "addr 0xcd6 value 0x70"), 1,
       "the module was never dispatched"},
      {"cut short", snippet_.substr(0, snippet_.rfind('\n', snippet_.find("addr 0x1202")) + 1), 1,
       "not the start of a dispatch of the module"},
      {"malformed line", Replace(snippet_, "addr 0x1201 value 0xff size 1", "addr 0x1201 value 0xff size 3"), 2,
       "trace.log: QEMU trace line 20, column"},
      // Not a log at all is bad input, said for what it is; a log in which
      // the module never ran (above) is a failed check.
      {"an EFI image", ReadFile(S3WAKE_IMAGE), 2, "trace.log: not a QEMU trace log: a PE image (it starts with \"MZ\")"},
      {"a text file", "hello\nworld\n", 2,
       "trace.log: not a QEMU trace log: 2 lines, the first \"hello\", and no memory_region_ops_read or _write"},
      {"an empty file", "", 2, "trace.log: not a QEMU trace log: it is empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const VerbRun r = QemuTrace(c.Log);
    EXPECT_EQ(r.exit_code, c.Exit) << r.err;
    EXPECT_EQ(r.err.rfind("s3wake: error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.Says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "one outcome per run";
  }
}

// QEMU killed as it writes leaves a last line without its end: the report
// shows every whole dispatch before it and says where the log ends, and
// the run, which cannot show the whole log, is exit 2 with one line.
TEST_F(QemuTraceVerbTest, ALogCutInItsLastLineShowsEveryWholeDispatchAndWhereItEnds) {
  const std::string cut_line = "memory_region_ops_write cpu 0 mr 0x55b447a5eee0 addr 0xcd6 ";
  std::string first_twelve;  // the second dispatch's first 12 lines of the snippet
  {
    std::size_t at = 0;
    for (int i = 0; i < 12; ++i) at = snippet_.find('\n', at) + 1;
    first_twelve = snippet_.substr(0, at);
  }
  const struct {
    const char *Name;
    std::string Log;
    const char *Says, *Err;
    std::size_t Dispatches;
    std::uint64_t Unfinished;
  } cases[] = {
      {"between dispatches", snippet_ + snippet_ + cut_line,
       "The log ends at line 55, cut short (column 60: expected 'value'), after 2 whole dispatches.\n",
       "the log ends at line 55 in a line cut short; the report shows the 2 whole dispatches before it\n", 2, 0},
      {"inside a dispatch", snippet_ + first_twelve + cut_line,
       "The log ends at line 40, cut short (column 60: expected 'value'), after 1 whole dispatch; the dispatch from "
       "line 35 is unfinished.\n",
       "the log ends at line 40 in a line cut short; the report shows the 1 whole dispatch before it\n", 1, 35},
      {"inside the only dispatch", first_twelve + cut_line,
       "The log ends at line 13, cut short (column 60: expected 'value'), after 0 whole dispatches; the dispatch "
       "from line 8 is unfinished.\n",
       "the log ends at line 13 in a line cut short; no whole dispatch before it\n", 0, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path vcd = folder_.Write("trace.vcd", "what was there");
    const VerbRun r = QemuTrace(c.Log, " --vcd " + vcd.string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "s3wake: error: " + (dir_ / "trace.log").string() + ": " + c.Err);
    EXPECT_NE(r.out.find(c.Says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing written: " + vcd.string() + " is as it was (the log is cut short)"),
              std::string::npos);
    EXPECT_EQ(ReadFile(vcd), "what was there");
    for (std::size_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(r.out.find("== Dispatch " + std::to_string(n) + ":") != std::string::npos, n <= c.Dispatches) << n;
    }
    const VerbRun json = S3wake("--json qemu-trace " + (dir_ / "trace.log").string());
    EXPECT_EQ(json.exit_code, 2);
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["dispatches"].size(), c.Dispatches);
    EXPECT_EQ(report["cut"]["reason"], "column 60: expected 'value'");
    if (c.Unfinished == 0) {
      EXPECT_TRUE(report["cut"]["unfinished_from_line"].is_null());
    } else {
      EXPECT_EQ(report["cut"]["unfinished_from_line"], c.Unfinished);
    }
  }
  // A whole log says nothing of a cut, and a line that does not parse
  // before the last is still bad input.
  const VerbRun whole = S3wake("--json qemu-trace " + folder_.Write("trace.log", snippet_).string());
  EXPECT_TRUE(nlohmann::json::parse(whole.out)["cut"].is_null());
  const VerbRun inside = QemuTrace(cut_line + "\n" + snippet_);
  EXPECT_EQ(inside.exit_code, 2);
  EXPECT_NE(inside.err.find("QEMU trace line 1, column 60: expected 'value'"), std::string::npos) << inside.err;
}

TEST_F(QemuTraceVerbTest, ItsJsonMachineRunsAgainWithMachine) {
  // A log of the module on a board with its blocks at ordinary bases and a
  // resume the board allows, written as QEMU writes it from the simulator's
  // own accesses; the machine qemu-trace reads off it, fed back, gives the
  // same dispatch.
  const VerbRun simulated = S3wake("--json dispatch --sleep-type-byte 0C --board 00");
  ASSERT_EQ(simulated.exit_code, 0) << simulated.err;
  const nlohmann::json accesses = nlohmann::json::parse(simulated.out)["dispatch"]["accesses"];
  std::string log;
  for (const nlohmann::json &a : accesses) {
    // The access width is not part of `op` as the log has it: the name only decides read or write,
    // and whatever does not begin with IoRead is logged as a write.
    const std::string op = a["op"];
    // The 0x is cut off and put back, and the width goes from bits to bytes: an 8-bit write of
    // 0x60 to 0x0CD6 becomes "memory_region_ops_write cpu 0 mr 0x1 addr 0x0CD6 value 0x60 size 1
    // name 'io'".
    log += std::string("memory_region_ops_") + (op.rfind("IoRead", 0) == 0 ? "read" : "write") +
           " cpu 0 mr 0x1 addr 0x" + std::string(a["port"]).substr(2) + " value 0x" +
           std::string(a["value"]).substr(2) + " size " + std::to_string(a["width"].get<int>() / 8) + " name 'io'\n";
  }
  const VerbRun json = S3wake("--json qemu-trace " + folder_.Write("board.log", log).string());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json dispatch = nlohmann::json::parse(json.out)["dispatches"][0];
  // The simulated run was given no such base by option; qemu-trace has to find it from the logged
  // accesses.
  EXPECT_EQ(dispatch["machine"]["pm1_cnt_base"], "0x0804");
  EXPECT_EQ(dispatch["first_log_line"], 1);
  EXPECT_EQ(dispatch["last_log_line"], 20);
  const fs::path machine = folder_.Write("machine.json", dispatch["machine"].dump());
  const VerbRun again = S3wake("--json dispatch --machine " + machine.string());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Compares whole JSON arrays, so the order and every field of each access count, not just ports
  // and values.
  EXPECT_EQ(nlohmann::json::parse(again.out)["dispatch"]["accesses"], accesses);

  // On q35 every base floats to 0xFFFF: the three blocks share that port, and
  // the machine still runs again, to the same accesses.
  const VerbRun q35 = S3wake("--json qemu-trace " + folder_.Write("q35.log", snippet_).string());
  ASSERT_EQ(q35.exit_code, 0) << q35.err;
  const nlohmann::json floating = nlohmann::json::parse(q35.out)["dispatches"][0];
  // Fatal, because the rerun below proves something about shared ports only if the bases really
  // came out as 0xFFFF.
  ASSERT_EQ(floating["machine"]["pm1_evt_base"], "0xFFFF");
  const VerbRun rerun = S3wake("--json dispatch --machine " + folder_.Write("q35.json", floating["machine"].dump()).string());
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  // Compared with the accesses in qemu-trace's own report, as the raw log has no line for access
  // 13.
  EXPECT_EQ(nlohmann::json::parse(rerun.out)["dispatch"]["accesses"], floating["accesses"]);
}

TEST_F(QemuTraceVerbTest, TakesTheImageAsAnArgumentAndSaysWhyALogCannotBeRead) {
  const std::string log = folder_.Write("trace.log", snippet_).string();
  const VerbRun positional = S3wake(std::string("qemu-trace ") + S3WAKE_IMAGE + " " + log);
  ASSERT_EQ(positional.exit_code, 0) << positional.err;
  // Both runs name the same log path, so even the line that says where the log came from must
  // agree.
  EXPECT_EQ(positional.out, S3wake("qemu-trace " + log).out);
  const VerbRun directory = S3wake("qemu-trace " + dir_.string());
  EXPECT_EQ(directory.exit_code, 2);
  EXPECT_EQ(directory.err, "s3wake: error: " + dir_.string() + ": is a directory\n");
  const VerbRun missing = S3wake("qemu-trace " + (dir_ / "none.log").string());
  EXPECT_EQ(missing.err, "s3wake: error: " + (dir_ / "none.log").string() + ": no such file\n");
}

// The ffs options the provider's file is made with, and their bad input.
using ProviderFfsTest = QemuTraceVerbTest;

// The alias brings the fixture's SetUp along, so these tests also need a readable, non-empty trace
// snippet.
TEST_F(ProviderFfsTest, OtherPeimGetsItsOwnGuidNameAndTrueDepex) {
  const fs::path ffs = dir_ / "provider.ffs";
  const VerbRun r = S3wake(std::string("--image ") + PROVIDER_EFI + " ffs --output " + ffs.string() +
                           " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --ui-name CpuIoProviderPei --depex true");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string bytes = ReadFile(ffs);
  // Guards the fixed offsets read below, the last of which is 0x1D; substr throws when it starts
  // past the end.
  ASSERT_GT(bytes.size(), 0x20u);
  // EFI_GUID as stored: Data1..Data3 little-endian, Data4 as written.
  const unsigned char name[16] = {0x1F, 0x55, 0xFC, 0x66, 0xB2, 0x24, 0xBC, 0x4F,
                                  0x9C, 0x8C, 0xBC, 0x0C, 0xED, 0xB3, 0xA8, 0xF1};
  // The length is given explicitly so that the bytes are compared as data, not as text that a zero
  // would end.
  EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char *>(name), 16));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x12]), 0x06) << "file type PEIM";
  // The first section, right after the 24-byte header: PEI_DEPEX holding TRUE, END.
  EXPECT_EQ(bytes.substr(0x18, 6), std::string("\x06\x00\x00\x1B\x06\x08", 6));
  std::string ui;
  // The name is stored as UTF-16 little-endian, so each ASCII letter is followed by a zero byte:
  // 'C' becomes 43 00.
  for (char c : std::string("CpuIoProviderPei")) ui += std::string{c, '\0'};
  EXPECT_NE(bytes.find(ui), std::string::npos);
}

TEST_F(ProviderFfsTest, BadOptionsAreOneLineAndNoFile) {
  const std::string base = std::string("--image ") + PROVIDER_EFI + " ffs --output " + (dir_ / "x.ffs").string();
  const std::string module = std::string("--image ") + S3WAKE_IMAGE + " ffs --output " + (dir_ / "x.ffs").string();
  const struct {
    std::string Args;
    const char *Says;
  } cases[] = {
      {base + " --file-guid 66FC551F-24B2-4FBC-9C8C", "--file-guid: not a GUID"},
      {base + " --depex false", "--depex: false is neither cpu-io nor true"},
      {base + " --file-guid xyz --depex true", "--file-guid: not a GUID"},
      // UCS-2 holds the Basic Multilingual Plane only, from UTF-8 text.
      {base + " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --ui-name 'Pei\xF0\x9F\x98\x80'", "USER_INTERFACE name \"Pei\\xF0\\x9F\\x98\\x80\": U+1F600 is past U+FFFF"},
      {base + " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --ui-name 'Pei\xFF'", "USER_INTERFACE name \"Pei\\xFF\": not valid UTF-8"},
      // The module's own file keeps its wait for the CPU I/O PPI.
      {module + " --depex true", "the module's file (A6455BC0-7B4F-428D-8207-575E30522C91) waits for the CPU I/O PPI"},
      {module + " --ui-name Other", "the module's file (A6455BC0-7B4F-428D-8207-575E30522C91) carries the module's own "
                                    "name, S3WakeFilterPei"},
  };
  for (const auto &c : cases) {
    const VerbRun r = S3wake(c.Args);
    EXPECT_EQ(r.exit_code, 2) << c.Args;
    EXPECT_EQ(r.err.rfind("s3wake: error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.Says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.ffs")) << c.Args;
  }
}

// A USER_INTERFACE name beyond ASCII is UCS-2: one 16-bit unit per
// character, not one per UTF-8 byte.
TEST_F(ProviderFfsTest, ANameBeyondAsciiIsUcs2) {
  const fs::path ffs = dir_ / "provider.ffs";
  // "Pé€": U+0050, U+00E9, U+20AC, given as UTF-8.
  const VerbRun r = S3wake(std::string("--image ") + PROVIDER_EFI + " ffs --output " + ffs.string() +
                           " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --ui-name 'P\xC3\xA9\xE2\x82\xAC'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string bytes = ReadFile(ffs);
  // The USER_INTERFACE section: 3-byte size, type 0x15, then the text and its null.
  const std::string section("\x0C\x00\x00\x15P\x00\xE9\x00\xAC\x20\x00\x00", 12);
  EXPECT_NE(bytes.find(section), std::string::npos);
}

}  // namespace
