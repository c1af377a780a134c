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

namespace {

namespace fs = std::filesystem;

struct VerbRun {
  int ExitCode;
  std::string Out, Err;
};

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class QemuTraceVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("s3wake_qemu_trace_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    snippet_ = ReadFile(TRACE_SNIPPET);
    ASSERT_FALSE(snippet_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  VerbRun QemuTrace(const std::string &log_text) {
    const fs::path log = dir_ / "trace.log", out = dir_ / "out", err = dir_ / "err";
    std::ofstream(log, std::ios::binary) << log_text;
    const std::string command = std::string(S3WAKE_PATH) + " qemu-trace " + log.string() + " >" + out.string() +
                                " 2>" + err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

  fs::path dir_;
  std::string snippet_;
};

TEST_F(QemuTraceVerbTest, ShowsTheDispatchWithRegisterNamesAndWhatNeverReachedTheBus) {
  const VerbRun r = QemuTrace(snippet_);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  for (const char *row : {
           "== Dispatch 1: QEMU trace lines 8..22 ==",
           "Machine: PM1_EVT_BLK 0xFFFF, PM1_CNT_BLK 0xFFFF, GPE0_BLK 0xFFFF, PM1_CNT[15:8] 0xFF, board none",
           "    1  IoWrite8       8  0x0CD6   0x60        PM I/O index\n",
           "   12  IoRead8        8  0x0CD7   0xFF        PM I/O data [0x69] GPE0_BLK 15:8\n",
           "   13  IoRead8        8  0x10000  0xFF",
           "   16  IoRead8        8  0x1203   0xFF        board status\n",
           "Outcome:      returned 0x00000000 (EFI_SUCCESS); boot continues\n",
           "Not on the bus: access 13 (port 0x10000",
       }) {
    EXPECT_NE(r.Out.find(row), std::string::npos) << row << "\n---\n" << r.Out;
  }
  EXPECT_EQ(r.Out.find("== Dispatch 2"), std::string::npos);
}

TEST_F(QemuTraceVerbTest, CountsEveryDispatch) {
  const VerbRun r = QemuTrace(snippet_ + snippet_);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("== Dispatch 2: QEMU trace lines 35..49 =="), std::string::npos) << r.Out;
}

// The same report whether the log is a file, standard input, or a FIFO that
// another process is still writing.
TEST_F(QemuTraceVerbTest, ReadsAStreamAsItReadsAFile) {
  const VerbRun from_file = QemuTrace(snippet_ + snippet_);
  ASSERT_EQ(from_file.ExitCode, 0) << from_file.Err;
  const std::string log = (dir_ / "trace.log").string(), fifo = (dir_ / "trace.fifo").string();
  const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
  const std::string verb = std::string(S3WAKE_PATH) + " qemu-trace ";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
    const int status = std::system(source.Command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(out), from_file.Out);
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
  const Case cases[] = {
      {"board select changed", Replace(snippet_, "addr 0x1202 value 0x13", "addr 0x1202 value 0x14"), 1,
       "access 15 of the dispatch: QEMU's bus shows IoWrite8"},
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
       "QEMU trace line 20, column"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const VerbRun r = QemuTrace(c.Log);
    EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
    EXPECT_EQ(r.Err.rfind("s3wake: error: ", 0), 0u) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "") << "one outcome per run";
  }
}

// The ffs options the provider's file is made with, and their bad input.
class ProviderFfsTest : public QemuTraceVerbTest {
 protected:
  VerbRun S3wake(const std::string &args) {
    const fs::path out = dir_ / "out", err = dir_ / "err";
    const std::string command = std::string(S3WAKE_PATH) + " " + args + " >" + out.string() + " 2>" + err.string() +
                                " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }
};

TEST_F(ProviderFfsTest, OtherPeimGetsItsOwnGuidNameAndTrueDepex) {
  const fs::path ffs = dir_ / "provider.ffs";
  const VerbRun r = S3wake(std::string("--image ") + PROVIDER_EFI + " ffs --output " + ffs.string() +
                           " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --ui-name CpuIoProviderPei --depex true");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const std::string bytes = ReadFile(ffs);
  ASSERT_GT(bytes.size(), 0x20u);
  // EFI_GUID as stored: Data1..Data3 little-endian, Data4 as written.
  const unsigned char name[16] = {0x1F, 0x55, 0xFC, 0x66, 0xB2, 0x24, 0xBC, 0x4F,
                                  0x9C, 0x8C, 0xBC, 0x0C, 0xED, 0xB3, 0xA8, 0xF1};
  EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char *>(name), 16));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x12]), 0x06) << "file type PEIM";
  // The first section, right after the 24-byte header: PEI_DEPEX holding TRUE, END.
  EXPECT_EQ(bytes.substr(0x18, 6), std::string("\x06\x00\x00\x1B\x06\x08", 6));
  std::string ui;
  for (char c : std::string("CpuIoProviderPei")) ui += std::string{c, '\0'};
  EXPECT_NE(bytes.find(ui), std::string::npos);
}

TEST_F(ProviderFfsTest, BadOptionsAreOneLineAndNoFile) {
  const std::string base = std::string("--image ") + PROVIDER_EFI + " ffs --output " + (dir_ / "x.ffs").string();
  for (const std::string &bad : {std::string(" --file-guid 66FC551F-24B2-4FBC-9C8C"), std::string(" --depex false"),
                                 std::string(" --file-guid xyz --depex true")}) {
    const VerbRun r = S3wake(base + bad);
    EXPECT_EQ(r.ExitCode, 2) << bad;
    EXPECT_EQ(r.Err.rfind("s3wake: error: ", 0), 0u) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_FALSE(fs::exists(dir_ / "x.ffs")) << bad;
  }
}

}  // namespace
