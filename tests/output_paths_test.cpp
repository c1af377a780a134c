// Every output of every verb, by what already sits at its path: a new path
// and a regular file are written whole through a rename; a device node and
// a FIFO are written through and stay what they were; a symbolic link is
// followed and its target written; a link to nothing, a directory and "-"
// are refused with one line and exit 2. A verb that fails leaves its output
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using s3wake::testing::ReadText;
using s3wake::testing::ToolRun;

// A verb with an output, "@OUT" where its path goes.
struct Verb {
  const char *Name;
  std::string Args;
};
void PrintTo(const Verb &v, std::ostream *os) { *os << v.Name; }

const std::string kImage = S3WAKE_IMAGE_PATH;

std::vector<Verb> Verbs() {
  std::vector<Verb> verbs = {
      {"record", "record " + kImage + " -o @OUT"},
      {"dispatch_vcd", "dispatch " + kImage + " --vcd @OUT"},
      {"scenario_vcd", "scenario " + kImage + " --wake gpe6:00 --vcd @OUT"},
      {"qemu_trace_vcd", "qemu-trace " + kImage + " " + TRACE_SNIPPET + " --vcd @OUT"},
      {"ffs", "ffs " + kImage + " --output @OUT"},
      {"place", "place " + kImage + " --base 008472A0 --output @OUT"},
  };
  if (fs::exists(OVMF_CODE)) {
    verbs.push_back({"insert", "insert " + kImage + " --firmware " + OVMF_CODE + " --peim " + PROVIDER_FFS +
                                   " --output @OUT"});
  }
  return verbs;
}

enum class Kind { kNewPath, kRegularFile, kDevice, kFifo, kLink, kLinkElsewhere, kLinkToDevice, kLinkToStdout,
                  kDanglingLink, kDirectory, kDash };
const char *KindName(Kind k) {
  switch (k) {
    case Kind::kNewPath: return "NewPath";
    case Kind::kRegularFile: return "RegularFile";
    case Kind::kDevice: return "Device";
    case Kind::kFifo: return "Fifo";
    case Kind::kLink: return "Link";
    case Kind::kLinkElsewhere: return "LinkIntoAnotherFolder";
    case Kind::kLinkToDevice: return "LinkToDevice";
    case Kind::kLinkToStdout: return "LinkToItsOwnStandardOutput";
    case Kind::kDanglingLink: return "DanglingLink";
    case Kind::kDirectory: return "Directory";
    case Kind::kDash: return "Dash";
  }
  return "?";
}

void PrintTo(Kind k, std::ostream *os) { *os << KindName(k); }

class OutputPathTest : public ::testing::TestWithParam<std::tuple<Verb, Kind>> {
 protected:
  ToolRun Run(const std::string &out) {
    std::string args = std::get<0>(GetParam()).Args;
    args.replace(args.find("@OUT"), 4, out);
    return folder_.Run(std::string(S3WAKE_TOOL_PATH) + " " + args);
  }
  // What the verb writes to a fresh path, to hold the other kinds to.
  std::string Reference() {
    const fs::path ref = folder_.Path() / "reference.out";
    const ToolRun run = Run(ref.string());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string bytes = ReadText(ref);
    EXPECT_FALSE(bytes.empty());
    fs::remove(ref);
    return bytes;
  }
  // A character device with /dev/null's numbers, made here: writes to it
  // go nowhere, and a tool that replaced it would leave a regular file.
  void MakeNullDevice(const fs::path &path) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root (CI runs the tests as root)";
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      GTEST_SKIP() << "mknod refused here (" << std::strerror(errno) << "): no device node to write to";
    }
  }
  static void ExpectNullDevice(const fs::path &path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " is no longer a character device";
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
  // No temporary left in `folder` (every name the tool makes there starts
  // with a dot).
  static void ExpectNoTemporary(const fs::path &folder) {
    for (const auto &entry : fs::directory_iterator(folder)) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
    }
  }
  static void ExpectRefused(const ToolRun &run, const std::string &why) {
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(why));
  }

  s3wake::testing::TestFolder folder_{"s3wake_output_paths"};
  const fs::path out_dir_ = folder_.Path() / "out";
};

TEST_P(OutputPathTest, WrittenAsThePathAsksOrRefused) {
  fs::create_directories(out_dir_);
  const fs::path out = out_dir_ / "output";
  switch (std::get<1>(GetParam())) {
    case Kind::kNewPath: {
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
      EXPECT_FALSE(ReadText(out).empty());
      break;
    }
    case Kind::kRegularFile: {
      const std::string expected = Reference();
      folder_.Write("out/output", "what was there");
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(ReadText(out), expected);
      // Replaced whole, with the permissions the file had.
      EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      break;
    }
    case Kind::kDevice: {
      MakeNullDevice(out);
      if (::testing::Test::IsSkipped()) return;
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      ExpectNullDevice(out);
      break;
    }
    case Kind::kFifo: {
      const std::string expected = Reference();
      ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0) << std::strerror(errno);
      // Held open for writing too, so that neither end waits for the other
      // to open, and so that the reader sees the end of the bytes only once
      // the tool is done and this end is closed: a tool that replaced the
      // FIFO gives its reader nothing, and the test an empty string.
      const int keep = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(keep, 0) << std::strerror(errno);
      std::string got;
      std::thread reader([&] {
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char block[1 << 16];
        for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) got.append(block, static_cast<std::size_t>(n));
        ::close(fd);
      });
      const ToolRun run = Run(out.string());
      ::close(keep);
      reader.join();
      ASSERT_EQ(run.exit_code, 0) << run.err;
      struct stat st {};
      ASSERT_EQ(::lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the FIFO's reader did not get what the verb writes";
      break;
    }
    case Kind::kLink:
    case Kind::kLinkElsewhere: {
      const std::string expected = Reference();
      const bool elsewhere = std::get<1>(GetParam()) == Kind::kLinkElsewhere;
      const fs::path target_dir = elsewhere ? folder_.Path() / "elsewhere" : out_dir_;
      fs::create_directories(target_dir);
      const fs::path target = target_dir / "target";
      folder_.Write(fs::relative(target, folder_.Path()).string(), "what was there");
      fs::create_symlink(elsewhere ? fs::path("../elsewhere/target") : fs::path("target"), out);
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(fs::is_symlink(out)) << "the link was replaced by a file";
      EXPECT_EQ(ReadText(target), expected) << "the link's target was not written";
      ExpectNoTemporary(target_dir);
      break;
    }
    case Kind::kLinkToDevice: {
      const fs::path device = out_dir_ / "null";
      MakeNullDevice(device);
      if (::testing::Test::IsSkipped()) return;
      fs::create_symlink("null", out);
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(fs::is_symlink(out));
      ExpectNullDevice(device);
      break;
    }
    case Kind::kLinkToStdout: {
      // As /dev/stdout is: the tool's standard output, here a file the
      // shell opened. The output goes on that descriptor, before the report,
      // and the file the shell writes is not replaced under it.
      const std::string expected = Reference();
      fs::create_symlink("/proc/self/fd/1", out);
      const ToolRun run = Run(out.string());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_GT(run.out.size(), expected.size());
      EXPECT_TRUE(run.out.compare(0, expected.size(), expected) == 0) << "the output is not first on standard output";
      break;
    }
    case Kind::kDanglingLink: {
      fs::create_symlink("nowhere", out);
      ExpectRefused(Run(out.string()), "output: cannot write: a symbolic link to nowhere, which does not exist");
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_FALSE(fs::exists(out_dir_ / "nowhere"));
      break;
    }
    case Kind::kDirectory: {
      fs::create_directories(out);
      ExpectRefused(Run(out.string()), "output: is a directory");
      EXPECT_TRUE(fs::is_empty(out));
      break;
    }
    case Kind::kDash: {
      ExpectRefused(folder_.Run("cd " + out_dir_.string() + " && " + [&] {
                      std::string args = std::get<0>(GetParam()).Args;
                      return std::string(S3WAKE_TOOL_PATH) + " " + args.replace(args.find("@OUT"), 4, "-");
                    }()),
                    "-: an output is a file here: standard output carries the report");
      EXPECT_FALSE(fs::exists(out_dir_ / "-"));
      break;
    }
  }
  ExpectNoTemporary(out_dir_);
}

INSTANTIATE_TEST_SUITE_P(
    EveryVerb, OutputPathTest,
    ::testing::Combine(::testing::ValuesIn(Verbs()),
                       ::testing::Values(Kind::kNewPath, Kind::kRegularFile, Kind::kDevice, Kind::kFifo, Kind::kLink,
                                         Kind::kLinkElsewhere, Kind::kLinkToDevice, Kind::kLinkToStdout,
                                         Kind::kDanglingLink, Kind::kDirectory, Kind::kDash)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).Name) + "_" + KindName(std::get<1>(info.param));
    });

// A verb that fails writes nothing: the file at its output is as it was.
struct Failing {
  const char *Name;
  std::string Args;
  int ExitCode;
};
void PrintTo(const Failing &f, std::ostream *os) { *os << f.Name; }

class FailedVerbTest : public ::testing::TestWithParam<Failing> {
 protected:
  s3wake::testing::TestFolder folder_{"s3wake_failed_verb"};
};

TEST_P(FailedVerbTest, LeavesItsOutputAsItWas) {
  const fs::path out = folder_.Write("output", "what was there");
  std::string args = GetParam().Args;
  args.replace(args.find("@OUT"), 4, out.string());
  const ToolRun run = folder_.Run(std::string(S3WAKE_TOOL_PATH) + " " + args);
  EXPECT_EQ(run.exit_code, GetParam().ExitCode) << run.err;
  EXPECT_EQ(ReadText(out), "what was there");
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Wrote ")));
}

const std::string kBreaks = std::string(FAULTY_IMAGE_DIR) + "/direct_out.efi";
INSTANTIATE_TEST_SUITE_P(
    Verbs, FailedVerbTest,
    ::testing::Values(Failing{"RecordOfAnImageThatBreaksTheContract", "record " + kBreaks + " -o @OUT", 1},
                      Failing{"DispatchOfAnImageThatBreaksTheContract", "dispatch " + kBreaks + " --vcd @OUT", 1},
                      Failing{"ScenarioOfAnImageThatBreaksTheContract",
                              "scenario " + kBreaks + " --wake gpe6:00 --vcd @OUT", 1},
                      Failing{"PlaceAtABaseOffTheAlignment", "place " + kImage + " --base 00800001 --output @OUT", 2}),
    [](const auto &info) { return std::string(info.param.Name); });


// A path that is not UTF-8 cannot stand in a JSON string: a report in JSON
// and a recording refuse it with one line and exit 2, and write nothing; a
// table names it as given.
struct NotUtf8 {
  const char *Name;
  const char *Args;  // @IMG: the image under a name with the byte 0xE9 in it
  int ExitCode;
  const char *Err;
};
void PrintTo(const NotUtf8 &c, std::ostream *os) { *os << c.Name; }

class NotUtf8Test : public ::testing::TestWithParam<NotUtf8> {
 protected:
  s3wake::testing::TestFolder folder_{"s3wake_not_utf8"};
};

TEST_P(NotUtf8Test, IsRefusedWhereJsonWouldNameIt) {
  const std::string name = "img\xE9.efi";
  fs::copy_file(kImage, folder_.Path() / name);
  std::string args = GetParam().Args;
  args.replace(args.find("@IMG"), 4, "'" + name + "'");
  const ToolRun run = folder_.Run("cd " + folder_.Path().string() + " && " + S3WAKE_TOOL_PATH + " " + args);
  EXPECT_EQ(run.exit_code, GetParam().ExitCode) << run.err;
  if (GetParam().ExitCode == 0) {
    EXPECT_THAT(run.out, HasSubstr(name));
    return;
  }
  EXPECT_EQ(run.err, std::string("s3wake: error: ") + GetParam().Err + "\n");
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_FALSE(fs::exists(folder_.Path() / "out.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, NotUtf8Test,
    ::testing::Values(
        NotUtf8{"JsonInfo", "--json info @IMG", 2, "img\\xE9.efi: not UTF-8, which a JSON report cannot hold"},
        NotUtf8{"JsonDispatch", "dispatch @IMG --json", 2, "img\\xE9.efi: not UTF-8, which a JSON report cannot hold"},
        NotUtf8{"Record", "record @IMG -o out.jsonl", 2,
                "img\\xE9.efi: the file's name is not UTF-8, which a recording (JSON) cannot hold"},
        NotUtf8{"TableInfo", "info @IMG", 0, ""}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
