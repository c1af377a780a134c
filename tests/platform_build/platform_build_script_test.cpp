// scripts/platform-build.sh without the kit: the script runs from a copy of
// the clone (its package files and platform_build/, an install-deps.sh
// that does nothing, a project build of stand-ins: the shipped image, its
// firmware file and an s3wake that reads a firmware the stand-in kit made)
// with a cache of the test's own and a made-up /etc/apt. apt's tools,
// dpkg-source, make, cmake and the kit's `build` are small scripts: an
// archive that names edk2 sources before and after `apt-get update`, only
// through the private source list, a kit tree with the lines the
// fragments go after, and a build that leaves each output where the kit
// leaves it, the module in each firmware where the lines it was given put
// it (based there, or left at its link base when linked /FIXED, which fails
// the build's check after it). What the
// tests see: which source the script takes, what each cache key covers,
// that a warm cache builds nothing, and that a run that fails leaves no
// done mark, only leftovers the next run removes before it builds again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/private_apt.h"
#include "tests/tool_run.h"

namespace s3wake::kit {
namespace {

namespace fs = std::filesystem;
using s3wake::testing::ReadText;
using s3wake::testing::TestFolder;
using s3wake::testing::ToolRun;

std::string Pinned() { return s3wake::testing::ReadPinned(fs::path(SOURCE_DIR) / "platform_build" / "kit-source-version"); }
const std::string kPinned = Pinned();
const std::string kOlder = "2022.11-6", kNewer = "2022.11-6+deb12u99", kNext = "2023.11-8";

// Where the stand-in kit lands the module's PE32 data: with the lines a
// platform adds, and with another PEIM ahead of it.
const char *const kLanding = "0x00856E20";
const char *const kMovedLanding = "0x00859220";

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The value after "name: " at the start of a line of the dry run's output.
std::string Field(const std::string &out, const std::string &name) {
  const std::string start = name + ": ";
  std::size_t at = out.rfind("\n" + start);
  at = out.compare(0, start.size(), start) == 0 ? 0 : at == std::string::npos ? at : at + 1;
  if (at == std::string::npos) return "";
  const std::size_t from = at + start.size();
  return out.substr(from, out.find('\n', from) - from);
}
// "KEY (cached: PATH)": the key alone.
std::string KeyOf(const std::string &field) { return field.substr(0, field.find(' ')); }

std::string LastLine(const std::string &text) {
  const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

class PlatformBuildScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src(SOURCE_DIR);
    for (const char *f : {"scripts/platform-build.sh", "S3WakeFilterPkg.dec", "packaging/S3WakeFilterPeiBinary.inf",
                          "packaging/check-flash-image.sh"}) {
      fs::create_directories((clone_ / f).parent_path());
      fs::copy_file(src / f, clone_ / f);
    }
    for (const char *dir : {"wake_filter", "platform", "platform_build"}) {
      fs::copy(src / dir, clone_ / dir, fs::copy_options::recursive);
    }
    Write(clone_ / "scripts" / "install-deps.sh", "exit 0\n");
    fs::create_directories(clone_ / "scripts" / "lib");
    for (const char *lib : {"debian-source.sh", "build-cache.sh"}) {
      fs::copy_file(src / "scripts" / "lib" / lib, clone_ / "scripts" / "lib" / lib);
    }
    s3wake::testing::MakeUpAptEtc(etc_);
    const std::string d = fake_.string();
    fs::create_directories(fake_ / "bin");

    // The project's build: the shipped image, its firmware file (an 18-byte
    // PEI_DEPEX section first, its 4-byte header at 0x18, as s3wake fv
    // reads it), and s3wake's check of a firmware: where the module's PE32
    // data sits and its ImageBase, as the stand-in kit's build left them;
    // none there, bad input.
    fs::create_directories(project_);
    Write(project_ / "S3WakeFilterPei.efi", "the shipped image\n");
    Write(project_ / "S3WakeFilterPei.ffs",
          std::string(24, '\0') + std::string("\x16\x00\x00\x1b", 4) + "the module's depex" + std::string(8, '\0'));
    Executable(project_ / "s3wake",
               R"([ "$2" = fv ] && { echo '{"file": {"sections": [{"offset": "0x00000018", "bytes": 22, )"
               R"("type": "PEI_DEPEX"}]}}'; exit 0; })" "\n"
               "fd=$3\n"
               "grep -q 'no module' \"$fd\" && { echo 's3wake: error: no volume holds the file' >&2; exit 2; }\n"
               "set -- $(sed -n 's/^module at \\(.*\\) based at \\(.*\\)$/\\1 \\2/p' \"$fd\")\n"
               R"(printf '{"seat": {"data_address": "%s"}, "properties": [{"findings": [{"image_base": "%s"}]}]}\n' )"
               "\"$1\" \"$2\"\n"
               "[ \"$1\" = \"$2\" ]\n");

    // The archive, through the private list only: `showsrc edk2` lists
    // versions (versions.updated once the lists were updated, when the test
    // gives one). What apt knows of the system's sources: nothing, no
    // Release fetched yet.
    Tool("apt-cache",
         "[ \"$*\" = '" + Apt() + "showsrc edk2' ] || exit 1\n"
         "f=" + d + "/versions\n"
         "[ -e " + d + "/updated ] && [ -e " + d + "/versions.updated ] && f=" + d + "/versions.updated\n"
         "while read -r v; do printf 'Package: edk2\\nVersion: %s\\n\\n' \"$v\"; done <\"$f\"\n");
    Tool("apt-get",
         "case \" $* \" in *' indextargets '*) exit 0 ;; esac\n"
         "echo \"apt-get $*\" >>" + d + "/calls\n"
         "while [ \"$1\" = -o ]; do shift 2; done\n"
         "case $1 in\n"
         "  update) touch " + d + "/updated ;;\n"
         "  source) [ -e " + d + "/mirror-has-files ] || exit 100\n"
         "          for a; do v=${a#edk2=}; done; touch \"edk2_${v#*:}.dsc\" ;;\n"
         "esac\n");
    Tool("dpkg-query", "cat " + d + "/installed 2>/dev/null\n");
    Tool("sudo", "exec \"$@\"\n");
    Tool("cmake", "echo \"cmake $*\" >>" + d + "/calls\n");
    // The kit's tree as dpkg-source unpacks it: the OVMF platform's DSC and
    // FDF with CRLF line ends and the lines the fragments go after.
    fs::create_directories(fake_ / "kit" / "BaseTools");
    fs::create_directories(fake_ / "kit" / "OvmfPkg");
    Write(fake_ / "kit" / "edksetup.sh", "true\n");
    Write(fake_ / "kit" / "OvmfPkg" / "OvmfPkgIa32X64.dsc", "[Defines]\r\n[Components.IA32]\r\n[BuildOptions]\r\n");
    Write(fake_ / "kit" / "OvmfPkg" / "OvmfPkgIa32X64.fdf", "[FV.PEIFV]\r\nINF  UefiCpuPkg/CpuMpPei/CpuMpPei.inf\r\n");
    Tool("dpkg-source", "echo \"dpkg-source $*\" >>" + d + "/calls\ncp -r " + d + "/kit \"$3\"\n");
    Tool("make", "echo \"make $*\" >>" + d + "/calls\n[ ! -e " + d + "/make-fails ]\n");
    // The kit's build: fails when its arguments hold build-fails' text;
    // else leaves the outputs where the kit does. A firmware holds the
    // module when the flash description lists it, at the address the lines
    // ahead of it give, based there unless the DSC links it /FIXED; then
    // the check after the build (POSTBUILD) fails the build, unless
    // postbuild-passes says it does not.
    Tool("build",
         "echo \"build $*\" >>" + d + "/calls\n"
         "[ -e " + d + "/build-fails ] && case \" $* \" in *\"$(cat " + d + "/build-fails)\"*) exit 1 ;; esac\n"
         "dsc= tc=\n"
         "while [ $# -gt 0 ]; do\n"
         "  case $1 in\n"
         "    -p) dsc=$2; shift ;;\n"
         "    -t) tc=$2; shift ;;\n"
         "  esac\n"
         "  shift\n"
         "done\n"
         "m=IA32/S3WakeFilterPkg/wake_filter/S3WakeFilterPei/OUTPUT\n"
         "case $dsc in\n"
         "  S3WakeFilterPkg/*)\n"
         "    o=$WORKSPACE/Build/S3WakeFilterPkg/RELEASE_$tc\n"
         "    mkdir -p $o/$m $o/FV\n"
         "    echo \"the module by $tc\" >$o/$m/S3WakeFilterPei.efi\n"
         "    for fv in S3WAKE_SOURCE S3WAKE_FILE S3WAKE_RULE; do echo $fv >$o/FV/$fv.Fv; done ;;\n"
         "  *)\n"
         "    tree=${PACKAGES_PATH%%:*}/OvmfPkg\n"
         "    o=$WORKSPACE/Build/Ovmf3264/RELEASE_$tc\n"
         "    mkdir -p $o/$m $o/FV\n"
         "    at=" + std::string(kLanding) + "\n"
         "    grep -q 7E2C5B14 $tree/OvmfPkgIa32X64.fdf && at=" + std::string(kMovedLanding) + "\n"
         "    [ $tc = GCC5 ] && at=0x0083C440\n"
         "    base=$at\n"
         "    grep -q /FIXED $tree/OvmfPkgIa32X64.dsc && base=0x00400000\n"
         "    if grep -q S3WakeFilterPei $tree/OvmfPkgIa32X64.fdf; then\n"
         "      echo \"module at $at based at $base\" >$o/FV/OVMF_CODE.fd\n"
         "    else echo 'no module' >$o/FV/OVMF_CODE.fd; fi\n"
         "    echo vars >$o/FV/OVMF_VARS.fd\n"
         "    echo \"the module by $tc\" >$o/$m/S3WakeFilterPei.efi\n"
         "    if grep -q POSTBUILD $tree/OvmfPkgIa32X64.dsc && [ $at != $base ] && [ ! -e " + d + "/postbuild-passes ]; then\n"
         "      echo ' : error F008: Postbuild process is not success!'; exit 1\n"
         "    fi ;;\n"
         "esac\n");
    Archive({kPinned});
    Write(fake_ / "installed", kPinned);
    Write(fake_ / "mirror-has-files", "");
  }

  static void Write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  static void Executable(const fs::path &path, const std::string &body) {
    Write(path, "#!/bin/bash\n" + body);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  void Tool(const std::string &name, const std::string &body) const { Executable(fake_ / "bin" / name, body); }
  void Archive(const std::vector<std::string> &versions, const std::vector<std::string> &after_update = {}) const {
    auto lines = [](const std::vector<std::string> &v) {
      std::string out;
      for (const std::string &s : v) out += s + "\n";
      return out;
    };
    Write(fake_ / "versions", lines(versions));
    if (!after_update.empty()) Write(fake_ / "versions.updated", lines(after_update));
  }
  // The stand-ins' calls since the last look, one a line.
  std::string Calls() const {
    const std::string calls = ReadText(fake_ / "calls");
    fs::remove(fake_ / "calls");
    return calls;
  }

  ToolRun Script(const std::string &arguments) const {
    return folder_.Run("cd " + clone_.string() + " && PATH=" + (fake_ / "bin").string() +
                       ":$PATH S3WAKE_BUILD_DIR=build/project S3WAKE_CACHE=" + cache_.string() +
                       " S3WAKE_APT_ETC=" + etc_.string() + " bash scripts/platform-build.sh " + arguments);
  }
  // An apt command's options through the private list, and a space; an
  // apt-get command through it, up to its verb.
  std::string Apt() const { return s3wake::testing::PrivateAptOptions(cache_) + " "; }
  std::string AptGet() const { return "apt-get " + Apt(); }
  // The three keys of the dry run: tools, package, firmware.
  std::vector<std::string> Keys() const {
    const ToolRun dry = Script("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    return {KeyOf(Field(dry.out, "tools key")), KeyOf(Field(dry.out, "package key")),
            KeyOf(Field(dry.out, "firmware key"))};
  }
  // The folders in the kit's cache, by name, sorted.
  std::vector<std::string> CacheFolders() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_ / "kit")) return names;
    for (const auto &e : fs::directory_iterator(cache_ / "kit")) {
      if (!e.is_directory()) continue;
      names.push_back(e.path().filename().string() + (fs::exists(e.path() / "done") ? "" : " (no done mark)"));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Complete(const std::vector<std::string> &keys) const {
    std::vector<std::string> names = {"firmware-" + keys[2], "module-" + keys[1], "tools-" + keys[0]};
    std::sort(names.begin(), names.end());
    return names;
  }

  TestFolder folder_{"platform_build_script"};
  fs::path clone_ = folder_.Path() / "clone", cache_ = folder_.Path() / "cache", fake_ = folder_.Path() / "fake";
  fs::path project_ = clone_ / "build" / "project", out_ = clone_ / "build" / "platform";
  fs::path etc_ = fake_ / "etc-apt";
};

// ---- Which source -------------------------------------------------------------

struct PickCase {
  const char *Name;
  std::vector<std::string> Listed, AfterUpdate;
  std::string Installed;  // ovmf's source version
  std::string Picked;     // empty: refused
  bool Updates;           // runs apt-get update first
  std::string Says;       // on stderr; empty: nothing there
};

void PrintTo(const PickCase &c, std::ostream *os) { *os << c.Name; }

class KitPickTest : public PlatformBuildScriptTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(KitPickTest, PinnedThenTheInstalledOvmfsThenTheNewest) {
  const PickCase &c = GetParam();
  Archive(c.Listed, c.AfterUpdate);
  Write(fake_ / "installed", c.Installed);
  const ToolRun run = Script("--dry-run");
  if (c.Picked.empty()) {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(Count(run.err, "platform-build.sh: error: "), 1u) << run.err;
    EXPECT_EQ(Field(run.out, "edk2 source"), "") << "refused, yet it named a source";
  } else {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Field(run.out, "edk2 source"), c.Picked) << run.out;
    if (c.Says.empty()) EXPECT_EQ(run.err, "");
  }
  if (!c.Says.empty()) EXPECT_NE(run.err.find(c.Says), std::string::npos) << run.err;
  EXPECT_EQ(Calls(), c.Updates ? AptGet() + "update -q\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Archives, KitPickTest,
    ::testing::Values(
        PickCase{"ThePinnedVersion", {kOlder, kPinned, kNext}, {}, kOlder, kPinned, false, ""},
        // Lists from before the pinned upload: updated once, then it is there.
        PickCase{"ThePinnedVersionOnceTheListsAreUpdated", {kOlder}, {kOlder, kPinned}, kOlder, kPinned, true,
                 "the private apt lists have no edk2 source " + kPinned + ": updating them"},
        // The pinned version has left the archive: the installed ovmf's source,
        PickCase{"TheInstalledOvmfsSourceWhenThePinnedOneIsGone", {kOlder, kNewer}, {}, kOlder, kOlder, true,
                 "edk2 source " + kPinned + " is not in the archive; building " + kOlder + " (installed ovmf: " +
                     kOlder + ")"},
        // or, when that is not there either, the newest the archive has.
        PickCase{"TheNewestWhenTheInstalledOneIsGoneToo", {kNewer, kNext, kOlder}, {}, "2021.08-1", kNext, true,
                 "is not in the archive; building " + kNext},
        PickCase{"TheNewestWhenNoOvmfIsInstalled", {kOlder, kNewer}, {}, "", kNewer, true,
                 "building " + kNewer + " (installed ovmf: none)"},
        PickCase{"RefusesNoSourceAtAll", {}, {}, kPinned, "", true, "apt knows no edk2 source package in Debian's archive"}),
    [](const auto &info) { return std::string(info.param.Name); });

// ---- The keys -------------------------------------------------------------------

// A dry run changes nothing: no cache, no build/platform, no project build.
TEST_F(PlatformBuildScriptTest, ADryRunSaysTheKeysAndChangesNothing) {
  const ToolRun dry = Script("--dry-run");
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(Field(dry.out, "edk2 source"), kPinned);
  for (const char *name : {"tools key", "package key", "firmware key"}) {
    EXPECT_EQ(KeyOf(Field(dry.out, name)).size(), 16u) << dry.out;
    EXPECT_NE(Field(dry.out, name).find("(not cached: " + (cache_ / "kit").string() + "/"), std::string::npos)
        << dry.out;
  }
  EXPECT_EQ(Calls(), "");
  // Nothing of the kit; only the private apt list apt-cache read through.
  EXPECT_FALSE(fs::exists(cache_ / "kit"));
  EXPECT_FALSE(fs::exists(out_));
  // Without the project's build the package's key, and so the firmware's,
  // cannot be known; it says so rather than build.
  fs::remove(project_ / "S3WakeFilterPei.ffs");
  const ToolRun bare = Script("--dry-run");
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(KeyOf(Field(bare.out, "tools key")), KeyOf(Field(dry.out, "tools key")));
  EXPECT_EQ(Field(bare.out, "package key").rfind("unknown (no ", 0), 0u) << bare.out;
  EXPECT_EQ(Field(bare.out, "firmware key").rfind("unknown (no ", 0), 0u) << bare.out;
  EXPECT_EQ(Calls(), "");
}

// What each key covers: a change to one input changes the keys from the one
// it is in on (each key covers the one before it), and none before it.
class KitKeyTest;
struct KeyCase {
  const char *Name;
  std::function<void(KitKeyTest &)> Change;
  int FirstChanged;  // 0 tools, 1 package, 2 firmware
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.Name; }

class KitKeyTest : public PlatformBuildScriptTest, public ::testing::WithParamInterface<KeyCase> {
 public:
  using PlatformBuildScriptTest::Archive;
  using PlatformBuildScriptTest::Tool;
  using PlatformBuildScriptTest::Write;
  void Append(const fs::path &file) const { std::ofstream(clone_ / file, std::ios::app) << "\n"; }
  const fs::path &Project() const { return project_; }
  const fs::path &Clone() const { return clone_; }
};

TEST_P(KitKeyTest, AChangeRekeysItsOwnStageAndTheOnesAfter) {
  const KeyCase &c = GetParam();
  const std::vector<std::string> before = Keys();
  ASSERT_EQ(Keys(), before) << "the same inputs, other keys";
  c.Change(*this);
  const std::vector<std::string> after = Keys();
  const char *const stage[] = {"tools", "package", "firmware"};
  for (int k = 0; k < 3; ++k) {
    if (k < c.FirstChanged) {
      EXPECT_EQ(after[k], before[k]) << "the " << stage[k] << " key changed";
    } else {
      EXPECT_NE(after[k], before[k]) << "the " << stage[k] << " key did not change";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KitKeyTest,
    ::testing::Values(
        KeyCase{"TheKitVersion",
                [](KitKeyTest &t) {
                  t.Archive({kOlder, kPinned});
                  t.Write(t.Clone() / "platform_build" / "kit-source-version", kOlder + "\n");
                },
                0},
        KeyCase{"Gcc", [](KitKeyTest &t) { t.Tool("gcc", "echo 'gcc (Debian 13.2.0-1) 13.2.0'\n"); }, 0},
        KeyCase{"Nasm", [](KitKeyTest &t) { t.Tool("nasm", "echo 'NASM version 2.16.03'\n"); }, 1},
        KeyCase{"AModuleSource", [](KitKeyTest &t) { t.Append("wake_filter/s3_wake_filter.cpp"); }, 1},
        KeyCase{"TheSourceInf", [](KitKeyTest &t) { t.Append("wake_filter/S3WakeFilterPei.inf"); }, 1},
        KeyCase{"ThePackagesDsc", [](KitKeyTest &t) { t.Append("platform_build/S3WakeFilterPkg.dsc"); }, 1},
        KeyCase{"TheShippedImage", [](KitKeyTest &t) { t.Write(t.Project() / "S3WakeFilterPei.efi", "another\n"); }, 1},
        KeyCase{"AnOvmfFragment", [](KitKeyTest &t) { t.Append("platform_build/ovmf-peifv.fdf.fragment"); }, 2}),
    [](const auto &info) { return std::string(info.param.Name); });

// ---- The cache --------------------------------------------------------------------

// A cold run builds each stage once, each firmware in one pass (the source
// INF with CLANGPDB, the binary INF, the module moved by another PEIM, the
// control without it, the wrong-base fixture, the source INF with GCC5); a
// warm run builds nothing and copies the same results. Under the lock it removes what another run
// left half done, and keeps the complete entries of other keys.
TEST_F(PlatformBuildScriptTest, AColdRunBuildsEachStageOnceAndAWarmRunNothing) {
  const std::vector<std::string> keys = Keys();
  const ToolRun cold = Script("");
  ASSERT_EQ(cold.exit_code, 0) << cold.err;
  EXPECT_EQ(LastLine(cold.out), "Firmware: " + (out_ / "OVMF_CODE.fd").string());
  const std::string calls = Calls();
  EXPECT_EQ(Count(calls, AptGet() + "source -q --download-only edk2=" + kPinned + "\n"), 1u) << calls;
  EXPECT_EQ(Count(calls, "make -C "), 1u) << calls;
  EXPECT_EQ(Count(calls, "build -p S3WakeFilterPkg/platform_build/S3WakeFilterPkg.dsc -a IA32 -t CLANGPDB"), 1u);
  EXPECT_EQ(Count(calls, "build -p S3WakeFilterPkg/platform_build/S3WakeFilterPkg.dsc -a IA32 -t GCC5"), 1u);
  EXPECT_EQ(Count(calls, "build -p OvmfPkg/OvmfPkgIa32X64.dsc"), 6u) << calls;
  EXPECT_EQ(Count(calls, "build -p OvmfPkg/OvmfPkgIa32X64.dsc -a IA32 -a X64 -t GCC5"), 1u) << calls;
  EXPECT_EQ(Count(calls, " -D S3WAKE"), 0u) << "a define for the module's lines: " << calls;
  const std::string landed = std::string(kLanding) + " based at " + kLanding + "\n";
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.fd"), "module at " + landed);
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.binary.fd"), "module at " + landed);
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.moved.fd"),
            "module at " + std::string(kMovedLanding) + " based at " + kMovedLanding + "\n");
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.gcc5.fd"), "module at 0x0083C440 based at 0x0083C440\n");
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.wrong-base.fd"), "module at " + std::string(kLanding) + " based at 0x00400000\n");
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.without-module.fd"), "no module\n");
  EXPECT_NE(ReadText(out_ / "logs" / "wrong-base.log").find("Postbuild process is not success"), std::string::npos);
  EXPECT_EQ(ReadText(out_ / "landings"), "source " + std::string(kLanding) + " " + kLanding + "\nbinary " + kLanding +
                                             " " + kLanding + "\nmoved " + kMovedLanding + " " + kMovedLanding +
                                             "\ngcc5 0x0083C440 0x0083C440\nwrong-base " + kLanding + " 0x00400000\n");
  EXPECT_EQ(ReadText(out_ / "package" / "S3WakeFilterPei.efi"), "the module by CLANGPDB\n");
  EXPECT_EQ(ReadText(out_ / "package" / "shipped.depex"), "the module's depex");
  EXPECT_NE(ReadText(out_ / "manifest").find("address: " + std::string(kLanding) + "\n"), std::string::npos);
  // The kit's DSC and FDF as the last firmware had them (GCC5's, the lines
  // a platform adds), the fragments after their lines, CRLF.
  const fs::path tree = cache_ / "kit" / ("firmware-" + keys[2]) / "edk2/OvmfPkg";
  const std::string dsc = ReadText(tree / "OvmfPkgIa32X64.dsc"), fdf = ReadText(tree / "OvmfPkgIa32X64.fdf");
  EXPECT_EQ(dsc.find("[Defines]\r\n"), 0u) << dsc;
  EXPECT_NE(dsc.find("[Defines]\r\n  # S3WakeFilterPkg"), std::string::npos) << dsc;
  EXPECT_NE(dsc.find("  POSTBUILD = S3WakeFilterPkg/packaging/check-flash-image.sh Build/Ovmf3264 OVMF_CODE.fd\r\n"),
            std::string::npos) << dsc;
  EXPECT_NE(dsc.find("[Components.IA32]\r\n  # S3WakeFilterPkg"), std::string::npos) << dsc;
  EXPECT_NE(dsc.find("  S3WakeFilterPkg/wake_filter/S3WakeFilterPei.inf\r\n"), std::string::npos) << dsc;
  EXPECT_NE(fdf.find("INF  UefiCpuPkg/CpuMpPei/CpuMpPei.inf\r\n# S3WakeFilterPkg"), std::string::npos) << fdf;
  EXPECT_NE(fdf.find("INF  S3WakeFilterPkg/wake_filter/S3WakeFilterPei.inf\r\n"), std::string::npos) << fdf;
  EXPECT_EQ(ReadText(fake_ / "kit" / "OvmfPkg" / "OvmfPkgIa32X64.dsc").find("S3WakeFilterPei"), std::string::npos)
      << "the kit's own tree was written through its links";
  EXPECT_EQ(CacheFolders(), Complete(keys));
  const ToolRun dry = Script("--dry-run");
  for (const char *name : {"tools key", "package key", "firmware key"}) {
    EXPECT_NE(Field(dry.out, name).find("(cached: "), std::string::npos) << dry.out;
  }

  const std::string half_done = "firmware-0123456789abcdef", other_key = "module-fedcba9876543210";
  fs::create_directories(cache_ / "kit" / half_done / "ws");
  fs::create_directories(cache_ / "kit" / other_key);
  Write(cache_ / "kit" / other_key / "done", "");
  const ToolRun warm = Script("");
  ASSERT_EQ(warm.exit_code, 0) << warm.err;
  EXPECT_EQ(Calls(), "cmake --build build/project --target s3wake s3wake_image s3wake_ffs\n") << "it built again";
  EXPECT_EQ(Count(warm.out, ", cached"), 3u) << warm.out;
  EXPECT_EQ(LastLine(warm.out), LastLine(cold.out));
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.fd"), "module at " + landed);
  std::vector<std::string> left = Complete(keys);
  left.push_back(other_key);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(CacheFolders(), left);
}

// A run that fails says so in one line, leaves the stage it failed in
// without a done mark and builds no later one, and puts nothing in
// build/platform. The next run removes that stage's leftovers and builds it
// again, and reuses the stages before it.
struct FailCase {
  const char *Name;
  std::function<void(const fs::path &fake)> Fault, Mend;
  std::string Says;
  int Stage;  // where it failed: 0 tools, 1 package, 2 firmware
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.Name; }

class KitFailedRunTest : public PlatformBuildScriptTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(KitFailedRunTest, LeavesNoDoneMarkAndTheNextRunBuildsFromThere) {
  const FailCase &c = GetParam();
  const std::vector<std::string> keys = Keys();
  c.Fault(fake_);
  const ToolRun failed = Script("");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(Count(failed.err, "platform-build.sh: error: "), 1u) << failed.err;
  EXPECT_EQ(LastLine(failed.err).rfind("platform-build.sh: error: ", 0), 0u) << failed.err;
  EXPECT_NE(LastLine(failed.err).find(c.Says), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out.find("Firmware: "), std::string::npos) << failed.out;
  EXPECT_FALSE(fs::exists(out_ / "OVMF_CODE.fd"));
  const std::string stage[] = {"tools-" + keys[0], "module-" + keys[1], "firmware-" + keys[2]};
  std::vector<std::string> folders;
  for (int k = 0; k < c.Stage; ++k) folders.push_back(stage[k]);
  folders.push_back(stage[c.Stage] + " (no done mark)");
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(CacheFolders(), folders);
  Calls();

  c.Mend(fake_);
  const ToolRun again = Script("");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string calls = Calls();
  EXPECT_EQ(Count(calls, AptGet() + "source"), c.Stage == 0 ? 1u : 0u) << calls;
  EXPECT_EQ(Count(calls, "make -C "), c.Stage == 0 ? 1u : 0u) << calls;
  EXPECT_EQ(Count(calls, "build -p S3WakeFilterPkg/"), c.Stage <= 1 ? 2u : 0u) << calls;
  EXPECT_EQ(Count(calls, "build -p OvmfPkg/"), 6u) << calls;
  EXPECT_EQ(CacheFolders(), Complete(keys));
  EXPECT_EQ(ReadText(out_ / "OVMF_CODE.fd"), "module at " + std::string(kLanding) + " based at " + kLanding + "\n");
}

void Touch(const fs::path &path) { std::ofstream{path}; }
void FailBuildOn(const fs::path &fake, const std::string &arguments) {
  std::ofstream(fake / "build-fails") << arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KitFailedRunTest,
    ::testing::Values(
        // The mirror lost the files: tried again after an update, then refused.
        FailCase{"TheFetchFailsAfterAnUpdateToo", [](const fs::path &f) { fs::remove(f / "mirror-has-files"); },
                 [](const fs::path &f) { Touch(f / "mirror-has-files"); }, "apt-get source edk2=" + kPinned + " failed",
                 0},
        FailCase{"BaseToolsDoNotBuild", [](const fs::path &f) { Touch(f / "make-fails"); },
                 [](const fs::path &f) { fs::remove(f / "make-fails"); }, "BaseTools did not build", 0},
        FailCase{"TheClangpdbBuildOfThePackageFails",
                 [](const fs::path &f) { FailBuildOn(f, "-t CLANGPDB -b RELEASE -n"); },
                 [](const fs::path &f) { fs::remove(f / "build-fails"); }, "the CLANGPDB build of the package failed",
                 1},
        FailCase{"TheGcc5BuildOfTheModuleFails", [](const fs::path &f) { FailBuildOn(f, "-t GCC5"); },
                 [](const fs::path &f) { fs::remove(f / "build-fails"); }, "the GCC5 build of the module failed", 1},
        FailCase{"TheGcc5OvmfBuildFails", [](const fs::path &f) { FailBuildOn(f, "-a X64 -t GCC5"); },
                 [](const fs::path &f) { fs::remove(f / "build-fails"); }, "the OVMF build 'gcc5' failed", 2},
        // The check after the build let the wrong-base fixture through.
        FailCase{"TheCheckAfterTheBuildPassesTheWrongBase", [](const fs::path &f) { Touch(f / "postbuild-passes"); },
                 [](const fs::path &f) { fs::remove(f / "postbuild-passes"); },
                 "the check after the build did not fail the build of the wrong-base fixture", 2}),
    [](const auto &info) { return std::string(info.param.Name); });

// The fetch goes through a private list in the cache, made from the system's
// deb entries for Debian's archive with their Signed-By (not from the
// third-party one whose address says "debian"), and /etc/apt is as it was.
TEST_F(PlatformBuildScriptTest, AFetchThatFailsOnceIsTriedAgainAfterAnUpdateOfThePrivateLists) {
  // The mirror has the files only once the lists are updated.
  fs::remove(fake_ / "mirror-has-files");
  const std::string etc = s3wake::testing::TreeText(etc_);
  Tool("apt-get",
       "case \" $* \" in *' indextargets '*) exit 0 ;; esac\n"
       "echo \"apt-get $*\" >>" + fake_.string() + "/calls\n"
       "while [ \"$1\" = -o ]; do shift 2; done\n"
       "case $1 in\n"
       "  update) touch " + fake_.string() + "/mirror-has-files ;;\n"
       "  source) [ -e " + fake_.string() + "/mirror-has-files ] || exit 100\n"
       "          for a; do v=${a#edk2=}; done; touch \"edk2_${v#*:}.dsc\" ;;\n"
       "esac\n");
  const ToolRun run = Script("");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string fetch = AptGet() + "source -q --download-only edk2=" + kPinned + "\n";
  const std::string calls = Calls();
  EXPECT_EQ(calls.substr(calls.find("apt-get")).rfind(fetch + AptGet() + "update -q\n" + fetch, 0), 0u) << calls;
  EXPECT_NE(run.err.find("failed: updating the private apt lists and trying again"), std::string::npos) << run.err;
  EXPECT_EQ(ReadText(cache_ / "apt" / "deb-src.sources"), s3wake::testing::PrivateListOfMadeUpAptEtc(etc_));
  EXPECT_TRUE(fs::is_empty(cache_ / "apt" / "parts"));
  EXPECT_EQ(s3wake::testing::TreeText(etc_), etc) << "the script changed the system's apt configuration";
}

}  // namespace
}  // namespace s3wake::kit
