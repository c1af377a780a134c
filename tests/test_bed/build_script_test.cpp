// scripts/build-test-bed.sh without building QEMU: the script runs from a
// copy of the clone (its own qemu_test_bed/, an install-deps.sh that does
// nothing) with a cache of the test's own, a made-up /etc/apt, and apt's
// tools replaced by small scripts that play an archive: which qemu sources
// its lists name, before and after `apt-get update`, and whether `apt-get
// source` works; the archive answers only through the private source list.
// What the tests see: which source the script picks, when it updates the
// lists, what it refuses, what a warm or a failed build leaves in the
// cache and in build/test-bed/, and that /etc/apt is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/private_apt.h"
#include "tests/tool_run.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;
using s3wake::testing::PrivateAptOptions;
using s3wake::testing::ReadText;
using s3wake::testing::TestFolder;
using s3wake::testing::ToolRun;

std::string Pinned() { return s3wake::testing::ReadPinned(fs::path(SOURCE_DIR) / "qemu_test_bed" / "qemu-source-version"); }

std::size_t LineCount(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The value after "name: " on its line of the dry run's output.
std::string Field(const std::string &out, const std::string &name) {
  const std::size_t at = out.find(name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 2;
  return out.substr(from, out.find('\n', from) - from);
}

class BuildScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src(SOURCE_DIR);
    fs::create_directories(clone_ / "scripts");
    fs::copy_file(src / "scripts" / "build-test-bed.sh", clone_ / "scripts" / "build-test-bed.sh");
    fs::create_directories(clone_ / "scripts" / "lib");
    for (const char *lib : {"debian-source.sh", "build-cache.sh"}) {
      fs::copy_file(src / "scripts" / "lib" / lib, clone_ / "scripts" / "lib" / lib);
    }
    s3wake::testing::MakeUpAptEtc(etc_);
    Write(clone_ / "scripts" / "install-deps.sh", "exit 0\n");
    fs::copy(src / "qemu_test_bed", clone_ / "qemu_test_bed", fs::copy_options::recursive);
    const std::string d = fake_.string();
    fs::create_directories(fake_ / "bin");
    // The archive, through the private list only: `showsrc qemu` lists
    // versions (versions.updated once the lists were updated, when the test
    // gives one).
    Tool("apt-cache",
         "[ \"$*\" = '" + Apt() + "showsrc qemu' ] || exit 1\n"
         "f=" + d + "/versions\n"
         "[ -e " + d + "/updated ] && [ -e " + d + "/versions.updated ] && f=" + d + "/versions.updated\n"
         "while read -r v; do printf 'Package: qemu\\nVersion: %s\\n\\n' \"$v\"; done <\"$f\"\n");
    // Every call logged, but for the look at what apt knows of the system's
    // sources (nothing: no Release fetched yet); `source` makes a .dsc when
    // the mirror has the files.
    Tool("apt-get",
         "case \" $* \" in *' indextargets '*) exit 0 ;; esac\n"
         "echo \"$*\" >>" + d + "/calls\n"
         "while [ \"$1\" = -o ]; do shift 2; done\n"
         "case $1 in\n"
         "  update) touch " + d + "/updated ;;\n"
         "  source) [ -e " + d + "/mirror-has-files ] || exit 100\n"
         "          for a; do v=${a#qemu=}; done; touch \"qemu_${v#*:}.dsc\" ;;\n"
         "esac\n");
    // `dpkg-source -x DSC DIR`: a tree holding only QEMU's VERSION file.
    Tool("dpkg-source", "mkdir -p \"$3\" && cp " + d + "/upstream-version \"$3/VERSION\"\n");
    Tool("dpkg-query", "cat " + d + "/installed 2>/dev/null\n");
    Tool("sudo", "exec \"$@\"\n");
    Write(fake_ / "installed", Pinned());
    Write(fake_ / "upstream-version", "7.2.22\n");
  }

  static void Write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  void Tool(const std::string &name, const std::string &body) {
    const fs::path path = fake_ / "bin" / name;
    Write(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  void Archive(const std::vector<std::string> &versions, const std::vector<std::string> &after_update = {}) {
    auto lines = [](const std::vector<std::string> &v) {
      std::string out;
      for (const std::string &s : v) out += s + "\n";
      return out;
    };
    Write(fake_ / "versions", lines(versions));
    if (!after_update.empty()) Write(fake_ / "versions.updated", lines(after_update));
  }
  // apt-get's calls, one a line.
  std::string Calls() const { return ReadText(fake_ / "calls"); }
  // The options of an apt command through the private list, and a space.
  std::string Apt() const { return PrivateAptOptions(cache_) + " "; }

  // `env`: more of the environment, NAME=VALUE ...
  ToolRun Script(const std::string &arguments, const std::string &env = "") {
    return folder_.Run("cd " + clone_.string() + " && PATH=" + (fake_ / "bin").string() + ":$PATH " + env +
                       " S3WAKE_CACHE=" + cache_.string() + " S3WAKE_APT_ETC=" + etc_.string() +
                       " bash scripts/build-test-bed.sh " + arguments);
  }
  fs::path Link() const { return clone_ / "build" / "test-bed" / "qemu-system-x86_64"; }
  // A cache entry for the key the clone has now, as a build leaves it.
  fs::path PutInCache() {
    const ToolRun dry = Script("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    const fs::path entry = cache_ / "test-bed" / Field(dry.out, "key");
    fs::create_directories(entry);
    Write(entry / "qemu-system-x86_64", "#!/bin/sh\necho " + Field(dry.out, "key") + "\n");
    fs::permissions(entry / "qemu-system-x86_64", fs::perms::owner_all, fs::perm_options::add);
    return entry;
  }

  TestFolder folder_{"build_script"};
  fs::path clone_ = folder_.Path() / "clone", cache_ = folder_.Path() / "cache", fake_ = folder_.Path() / "fake";
  fs::path etc_ = fake_ / "etc-apt";
};

TEST_F(BuildScriptTest, AnswersHelpAndRefusesAnUnknownOption) {
  const ToolRun help = Script("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: bash scripts/build-test-bed.sh", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const ToolRun bad = Script("--fast");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(LineCount(bad.err), 1u) << bad.err;
  EXPECT_NE(bad.err.find("unknown option --fast"), std::string::npos) << bad.err;
  EXPECT_EQ(Calls(), "") << "it looked at the archive before refusing";
}

struct PickCase {
  const char *Name;
  std::vector<std::string> Listed, AfterUpdate;
  std::string Installed;
  std::string Picked;  // empty: refused
  bool Updates;        // runs apt-get update first
  std::string Says;    // on stderr; empty: nothing there
};

void PrintTo(const PickCase &c, std::ostream *os) { *os << c.Name; }

class PickTest : public BuildScriptTest, public ::testing::WithParamInterface<PickCase> {};

const std::string kPinned = Pinned();
const std::string kOlder72 = "1:7.2+dfsg-7+deb12u1", kNewer72 = "1:7.2+dfsg-7+deb12u999", kQemu8 = "1:8.2.1+ds-1";

TEST_P(PickTest, PicksTheSourceThePatchesAreFor) {
  const PickCase &c = GetParam();
  Archive(c.Listed, c.AfterUpdate);
  Write(fake_ / "installed", c.Installed);
  const ToolRun run = Script("--dry-run");
  if (c.Picked.empty()) {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_EQ(Field(run.out, "qemu source"), "") << "refused, yet it named a source";
  } else {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Field(run.out, "qemu source"), c.Picked) << run.out;
    EXPECT_NE(Field(run.out, "not cached"), "") << run.out;
    if (c.Says.empty()) EXPECT_EQ(run.err, "");
  }
  if (!c.Says.empty()) EXPECT_NE(run.err.find(c.Says), std::string::npos) << run.err;
  EXPECT_EQ(Calls(), c.Updates ? Apt() + "update -q\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Archives, PickTest,
    ::testing::Values(
        PickCase{"ThePinnedVersion", {kOlder72, kPinned, kNewer72}, {}, kPinned, kPinned, false, ""},
        // Lists from before the pinned upload: updated once, then it is there.
        PickCase{"ThePinnedVersionOnceTheListsAreUpdated", {kOlder72}, {kOlder72, kPinned}, kOlder72, kPinned, true, ""},
        // The pinned revision has left the archive: the installed binaries' source.
        PickCase{"TheInstalledSourceWhenThePinnedOneIsGone", {kOlder72, kNewer72}, {}, kOlder72, kOlder72, true,
                 "no longer in the archive; building " + kOlder72},
        // ... or the newest 7.2; never another upstream, even when newer or installed.
        PickCase{"TheNewest72NotANewerUpstream", {kOlder72, kQemu8}, {kOlder72, kNewer72, kQemu8}, "", kNewer72, true,
                 "no longer in the archive; building " + kNewer72},
        PickCase{"NotTheInstalledOneWhenItIsNot72", {kQemu8, kOlder72}, {}, kQemu8, kOlder72, true,
                 "no longer in the archive; building " + kOlder72},
        PickCase{"RefusesAnArchiveWithout72", {kQemu8}, {"1:9.0.0+ds-1", kQemu8}, kQemu8, "", true,
                 "the archive has no qemu 7.2.x source"},
        PickCase{"RefusesNoSourceAtAll", {}, {}, kPinned, "", true, "apt knows no qemu source package in Debian's archive"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(BuildScriptTest, RefusesAPinThatIsNot72) {
  Archive({kQemu8});
  Write(clone_ / "qemu_test_bed" / "qemu-source-version", kQemu8 + "\n");
  const ToolRun run = Script("--dry-run");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("pins qemu " + kQemu8 + ", not 7.2.x"), std::string::npos) << run.err;
}

// The source comes through a private list in the cache, made from the
// system's deb entries for Debian's archive with their Signed-By (not from
// the third-party one whose address says "debian"): every apt command names
// it, and /etc/apt is as it was.
TEST_F(BuildScriptTest, FetchesThroughAPrivateListAndLeavesAptAsItWas) {
  Archive({kOlder72}, {kOlder72, kPinned});
  Write(fake_ / "mirror-has-files", "");
  const std::string etc = s3wake::testing::TreeText(etc_);
  const ToolRun r = Script("");
  EXPECT_NE(r.out.find("the private apt lists have no qemu source " + kPinned + ": updating them"), std::string::npos)
      << r.out;
  EXPECT_EQ(Calls(), Apt() + "update -q\n" + Apt() + "source -q --download-only qemu=" + kPinned + "\n") << r.err;
  EXPECT_EQ(ReadText(cache_ / "apt" / "deb-src.sources"), s3wake::testing::PrivateListOfMadeUpAptEtc(etc_));
  EXPECT_TRUE(fs::is_empty(cache_ / "apt" / "parts"));
  EXPECT_EQ(s3wake::testing::TreeText(etc_), etc) << "the script changed the system's apt configuration";
}

// ---- The cache ------------------------------------------------------------------

TEST_F(BuildScriptTest, AWarmCacheBuildsNothingAndLinksTheEntry) {
  Archive({kPinned});
  const fs::path entry = PutInCache();
  for (int run = 1; run <= 2; ++run) {
    const ToolRun r = Script("");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("QEMU test bed up to date"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Calls(), "") << "run " << run << " fetched";
    ASSERT_TRUE(fs::is_symlink(Link())) << "run " << run;
    EXPECT_EQ(fs::read_symlink(Link()), entry / "qemu-system-x86_64");
  }
  EXPECT_TRUE(fs::exists(entry / "qemu-system-x86_64"));
}

TEST_F(BuildScriptTest, AnotherKeyHasItsOwnEntryAndLeavesTheFirst) {
  Archive({kPinned});
  const fs::path first = PutInCache();
  ASSERT_EQ(Script("").exit_code, 0);
  // A change to the device list is another key.
  std::ofstream(clone_ / "qemu_test_bed" / "devices.mak", std::ios::app) << "CONFIG_ISA_DEBUG=y\n";
  const fs::path second = PutInCache();
  ASSERT_NE(first, second);
  const ToolRun r = Script("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(Link()), second / "qemu-system-x86_64");
  EXPECT_TRUE(fs::exists(first / "qemu-system-x86_64")) << "the first key's entry went";
}

// Each input of the build is in the key: the source, the patches, the device
// list and the toolchain that compiles QEMU. A change to one is another
// entry; the same inputs are the same key.
struct KeyCase {
  const char *Name;
  const char *Tool;      // a stand-in of this name that says `Says` to --version,
  const char *Says;      // which the dry run's toolchain line then shows
  const char *Env;       // more of the script's environment, e.g. CC=NAME
  const char *AppendTo;  // a file of the clone that gets one more line
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.Name; }

class KeyTest : public BuildScriptTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, AChangedInputIsAnotherKey) {
  const KeyCase &c = GetParam();
  Archive({kPinned});
  const ToolRun before = Script("--dry-run");
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(Field(Script("--dry-run").out, "key"), Field(before.out, "key")) << "the same inputs, another key";
  if (*c.Tool) Tool(c.Tool, std::string("echo '") + c.Says + "'\n");
  if (*c.AppendTo) std::ofstream(clone_ / c.AppendTo, std::ios::app) << "\n";
  const ToolRun after = Script("--dry-run", c.Env);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(Field(after.out, "key"), Field(before.out, "key")) << after.out;
  EXPECT_NE(Field(after.out, "key"), "");
  if (*c.Says) EXPECT_NE(Field(after.out, "toolchain").find(c.Says), std::string::npos) << after.out;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KeyTest,
    ::testing::Values(KeyCase{"TheCCompiler", "cc", "cc (Debian 13.2.0-1) 13.2.0", "", ""},
                      KeyCase{"TheCCompilerCcNames", "my-cc", "my-cc 1.0", "CC=my-cc", ""},
                      KeyCase{"TheCxxCompiler", "c++", "c++ (Debian 13.2.0-1) 13.2.0", "", ""},
                      KeyCase{"TheLinker", "ld", "GNU ld (GNU Binutils for Debian) 2.41", "", ""},
                      KeyCase{"Meson", "meson", "1.3.2", "", ""},
                      KeyCase{"Ninja", "ninja", "1.12.1", "", ""},
                      KeyCase{"APatch", "", "", "", "qemu_test_bed/patches/0008-gpe0-survives-wake.patch"},
                      KeyCase{"TheSeries", "", "", "", "qemu_test_bed/series"}),
    [](const auto &info) { return std::string(info.param.Name); });

// A build that fails leaves no entry: the next run builds again instead of
// taking half a result. A fetch that fails is tried again after an update.
struct FailCase {
  const char *Name;
  bool MirrorHasFiles;   // else apt-get source fails, before and after an update
  const char *Upstream;  // what the unpacked VERSION says
  std::string Says;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.Name; }

class FailedBuildTest : public BuildScriptTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedBuildTest, LeavesNoEntryAndNoLink) {
  const FailCase &c = GetParam();
  Archive({kPinned});
  if (c.MirrorHasFiles) Write(fake_ / "mirror-has-files", "");
  Write(fake_ / "upstream-version", std::string(c.Upstream) + "\n");
  const ToolRun dry = Script("--dry-run");
  const fs::path entry = cache_ / "test-bed" / Field(dry.out, "key");
  const ToolRun r = Script("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LineCount(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(c.Says), std::string::npos) << r.err;
  const std::string fetch = Apt() + "source -q --download-only qemu=" + kPinned + "\n";
  EXPECT_EQ(Calls(), c.MirrorHasFiles ? fetch : fetch + Apt() + "update -q\n" + fetch);
  EXPECT_FALSE(fs::exists(entry)) << "a failed build left " << entry;
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
  const ToolRun again = Script("--dry-run");
  EXPECT_NE(Field(again.out, "not cached"), "") << again.out;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, FailedBuildTest,
    ::testing::Values(
        FailCase{"FetchFailsAfterAnUpdateToo", false, "7.2.22", "apt-get source qemu=" + kPinned + " failed"},
        FailCase{"UnpacksAnotherUpstream", true, "8.2.1", "unpacks as QEMU 8.2.1, not 7.2.x"},
        FailCase{"APatchDoesNotApply", true, "7.2.22", "0001-acpi-byte-access.patch does not apply"}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace s3wake::qemu
