// Debian's source packages come through a private source list in the cache
// (scripts/lib/debian-source.sh), never through a change to the system's
// apt configuration. The library runs on a made-up /etc/apt
// (S3WAKE_APT_ETC) with a stand-in apt-get that says what apt knows of each
// entry's Release; the tests see the private list it writes, byte for
// byte, and that the made-up tree is as it was. install-deps.sh runs with
// stand-ins for apt and everything it could write /etc/apt with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/private_apt.h"
#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using s3wake::testing::ReadText;
using s3wake::testing::TestFolder;
using s3wake::testing::ToolRun;
using s3wake::testing::TreeText;

void Write(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DebianSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(etc_ / "sources.list.d");
    // What apt knows of the system's entries: the Release of each address
    // and suite it has fetched, as `apt-get indextargets` words it when
    // asked about the made-up tree.
    const fs::path tool = bin_ / "apt-get";
    Write(tool, "#!/bin/sh\n"
                "[ \"$*\" = \"indextargets -o Dir::Etc::SourceList=" + etc_.string() +
                "/sources.list -o Dir::Etc::SourceParts=" + etc_.string() +
                "/sources.list.d --format \\$(REPO_URI) \\$(RELEASE) \\$(ORIGIN)\" ] || exit 97\n"
                "cat " + (folder_.Path() / "targets").string() + " 2>/dev/null\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  // debian_source_setup, as a build script calls it.
  ToolRun RunSetup() const {
    return folder_.Run("PATH=" + bin_.string() + ":$PATH S3WAKE_CACHE=" + cache_.string() + " S3WAKE_APT_ETC=" +
                       etc_.string() + " bash -c 'die() { echo \"build.sh: error: $*\" >&2; exit 1; }; source " +
                       std::string(SOURCE_DIR) + "/scripts/lib/debian-source.sh && debian_source_setup'");
  }
  std::string PrivateList() const { return ReadText(cache_ / "apt" / "deb-src.sources"); }
  std::string Header() const {
    return "# Debian's source packages for s3wake's build scripts, from the deb entries in " + etc_.string() +
           ";\n# apt reads it only where a command names it (-o Dir::Etc::SourceList).\n";
  }

  TestFolder folder_{"debian_source"};
  fs::path etc_ = folder_.Path() / "etc-apt", cache_ = folder_.Path() / "cache", bin_ = folder_.Path() / "bin";
};

struct ListCase {
  const char *Name;
  std::vector<std::pair<const char *, std::string>> Files;  // under /etc/apt
  std::string Targets;                                      // apt-get indextargets' answer
  std::string Stanzas;                                      // the private list after its header
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.Name; }

class PrivateListTest : public DebianSourceTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PrivateListTest, TakesDebiansArchiveWithItsSignedByAndNothingElse) {
  const ListCase &c = GetParam();
  for (const auto &[name, text] : c.Files) Write(etc_ / name, text);
  Write(folder_.Path() / "targets", c.Targets);
  const std::string etc = TreeText(etc_);
  const ToolRun run = RunSetup();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(PrivateList(), Header() + c.Stanzas);
  EXPECT_TRUE(fs::is_empty(cache_ / "apt" / "parts"));
  EXPECT_EQ(TreeText(etc_), etc);
}

const std::string kKeyring = "/usr/share/keyrings/debian-archive-keyring.gpg";

INSTANTIATE_TEST_SUITE_P(
    Systems, PrivateListTest,
    ::testing::Values(
        // Debian 12's own file: the comments go, Signed-By stays.
        ListCase{"ADeb822File",
                 {{"sources.list.d/debian.sources",
                   "Types: deb\n"
                   "# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
                   "URIs: http://deb.debian.org/debian\n"
                   "Suites: bookworm bookworm-updates\n"
                   "Components: main\n"
                   "Signed-By: " + kKeyring + "\n"
                   "\n"
                   "Types: deb\n"
                   "# http://snapshot.debian.org/archive/debian-security/20250520T000000Z\n"
                   "URIs: http://deb.debian.org/debian-security\n"
                   "Suites: bookworm-security\n"
                   "Components: main\n"
                   "Signed-By: " + kKeyring + "\n"}},
                 "",
                 "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
                 "Components: main\nSigned-By: " + kKeyring + "\n\n"
                 "Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
                 "Components: main\nSigned-By: " + kKeyring + "\n"},
        // One-line entries: their options as the fields apt reads in a
        // stanza, lists space-separated; comments and deb-src lines go.
        ListCase{"OneLineEntries",
                 {{"sources.list",
                   "# the installer's\n"
                   "deb [ arch=amd64,i386 signed-by=" + kKeyring + " ] http://ftp.de.debian.org/debian/ bookworm main "
                   "contrib non-free-firmware # and a comment\n"
                   "deb-src http://ftp.de.debian.org/debian/ bookworm main\n"
                   "deb http://security.debian.org/debian-security bookworm-security main\n"}},
                 "",
                 "Types: deb-src\nURIs: http://ftp.de.debian.org/debian/\nSuites: bookworm\n"
                 "Components: main contrib non-free-firmware\nArchitectures: amd64 i386\nSigned-By: " + kKeyring +
                 "\n\n"
                 "Types: deb-src\nURIs: http://security.debian.org/debian-security\nSuites: bookworm-security\n"
                 "Components: main\n"},
        // Addresses that say "debian" but are not Debian's archive, whether
        // apt holds their Release (another origin) or not (not debian.org).
        ListCase{"NotAThirdPartyRepository",
                 {{"sources.list.d/example.list",
                   "deb [signed-by=/usr/share/keyrings/example.gpg] https://download.example.com/linux/debian bookworm "
                   "stable\n"},
                  {"sources.list.d/vendor.sources",
                   "Types: deb\nURIs: https://debian.vendor.example/apt\nSuites: nodistro\nComponents: main\n"
                   "Signed-By: /usr/share/keyrings/vendor.gpg\n"},
                  {"sources.list.d/debian.sources",
                   "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"}},
                 "https://download.example.com/linux/debian/ bookworm Example\n"
                 "http://deb.debian.org/debian/ bookworm Debian\n",
                 "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"},
        // A mirror off debian.org is taken where its Release says Debian or
        // Debian Backports, suite by suite.
        ListCase{"AMirrorByItsReleasesOrigin",
                 {{"sources.list",
                   "deb http://mirror.example.net/debian bookworm main\n"
                   "deb http://mirror.example.net/debian bookworm-backports main\n"
                   "deb http://mirror.example.net/debian bookworm-extras main\n"}},
                 "http://mirror.example.net/debian/ bookworm Debian\n"
                 "http://mirror.example.net/debian/ bookworm-backports Debian Backports\n"
                 "http://mirror.example.net/debian/ bookworm-extras Example Extras\n",
                 "Types: deb-src\nURIs: http://mirror.example.net/debian\nSuites: bookworm\nComponents: main\n\n"
                 "Types: deb-src\nURIs: http://mirror.example.net/debian\nSuites: bookworm-backports\n"
                 "Components: main\n"},
        // Stanzas apt does not read as deb entries, and files it does not
        // read at all, are not taken; a stanza of both types is; the
        // other suites of a stanza stay when one is not Debian's.
        ListCase{"OnlyWhatAptReadsAsDebEntries",
                 {{"sources.list.d/a.sources",
                   "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\n\n"
                   "Enabled: no\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main\n\n"
                   "Types: deb deb-src\nURIs: http://deb.debian.org/debian http://mirror.example.net/debian\n"
                   "Suites: bookworm bookworm-extras\nComponents: main\n"},
                  {"sources.list.d/old.sources.disabled",
                   "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: buster\nComponents: main\n"},
                  {"sources.list.d/old.list.save", "deb http://deb.debian.org/debian stretch main\n"}},
                 "http://deb.debian.org/debian/ bookworm-extras Example Extras\n",
                 "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"},
        // A key written into the stanza is kept as it is, lines and all; the
        // files are taken in the order apt reads them.
        ListCase{"AnEmbeddedKeyAndAptsOrder",
                 {{"sources.list.d/b.sources",
                   "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
                   "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEY865UxYJKwYBBAHaRw8BAQdA\n"
                   " -----END PGP PUBLIC KEY BLOCK-----\n"},
                  {"sources.list.d/a.list", "deb http://deb.debian.org/debian-security bookworm-security main\n"},
                  {"sources.list", "deb http://deb.debian.org/debian bookworm-updates main\n"}},
                 "",
                 "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: main\n\n"
                 "Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
                 "Components: main\n\n"
                 "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
                 "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEY865UxYJKwYBBAHaRw8BAQdA\n"
                 " -----END PGP PUBLIC KEY BLOCK-----\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

// Nothing of Debian's archive among the system's entries: one line, and no
// private list to fetch through.
TEST_F(DebianSourceTest, RefusesASystemWithoutDebiansArchive) {
  Write(etc_ / "sources.list.d" / "example.list", "deb https://download.example.com/linux/debian bookworm stable\n");
  Write(etc_ / "sources.list.d" / "debian.sources.disabled",
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n");
  const ToolRun run = RunSetup();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "build.sh: error: no deb entry of Debian's archive in " + etc_.string() + "/sources.list or " +
                         etc_.string() + "/sources.list.d: nowhere to fetch Debian's source packages from\n");
  EXPECT_FALSE(fs::exists(cache_ / "apt" / "deb-src.sources"));
}

// The private list follows the system's entries from one run to the next.
TEST_F(DebianSourceTest, FollowsTheSystemsEntries) {
  Write(etc_ / "sources.list", "deb http://deb.debian.org/debian bookworm main\n");
  ASSERT_EQ(RunSetup().exit_code, 0);
  Write(etc_ / "sources.list", "deb http://deb.debian.org/debian trixie main\n");
  const ToolRun run = RunSetup();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(PrivateList(),
            Header() + "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\n");
}

// What the build scripts share beside the source list
// (scripts/lib/build-cache.sh and debian_source_choose): each case a
// script that sources both libraries, as a build script does, and what it
// prints. The versions are ones dpkg orders otherwise than the alphabet.
struct SharedCase {
  const char *Name;
  std::string Script;
  int Exit;
  std::string Out;
  std::string ErrEnd;  // the end of stderr
};

void PrintTo(const SharedCase &c, std::ostream *os) { *os << c.Name; }

class SharedFunctionsTest : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedFunctionsTest, DoWhatTheBuildScriptsTakeThemFor) {
  const SharedCase &c = GetParam();
  TestFolder folder("build_cache");
  folder.Write("case.sh", "die() { echo \"build.sh: error: $*\" >&2; exit 1; }\n"
                          "unset S3WAKE_CACHE XDG_CACHE_HOME\n"
                          "export HOME=$PWD/home\n"
                          "listed() { debian_source_listed=(\"$@\"); }\n"
                          "is_72() { [[ $1 == 7.2* ]]; }\n"
                          "chosen() { debian_source_choose \"$@\"; echo \"[$debian_source_chosen]\"; }\n"
                          "libs() {\n"
                          "  source " + std::string(SOURCE_DIR) + "/scripts/lib/build-cache.sh\n"
                          "  source " + std::string(SOURCE_DIR) + "/scripts/lib/debian-source.sh\n"
                          "}\n"
                          "libs\n" +
                          c.Script);
  const ToolRun run = folder.Run("cd " + folder.Path().string() + " && bash case.sh");
  EXPECT_EQ(run.exit_code, c.Exit) << run.err;
  EXPECT_EQ(run.out, c.Out);
  const std::string err = run.err.substr(run.err.size() - std::min(run.err.size(), c.ErrEnd.size()));
  EXPECT_EQ(err, c.ErrEnd) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFunctionsTest,
    ::testing::Values(
        // The source to build: the pinned one, the installed one, the newest.
        SharedCase{"ChoosesThePinnedWhenListed",
                   "listed 7.2+dfsg-7+deb12u9 7.2+dfsg-7+deb12u10\nchosen 7.2+dfsg-7+deb12u9 7.2+dfsg-7+deb12u10\n", 0,
                   "[7.2+dfsg-7+deb12u9]\n", ""},
        SharedCase{"ThenTheInstalled",
                   "listed 7.2+dfsg-7+deb12u9 7.2+dfsg-7+deb12u10\nchosen 7.2+dfsg-7+deb12u2 7.2+dfsg-7+deb12u9\n", 0,
                   "[7.2+dfsg-7+deb12u9]\n", ""},
        SharedCase{"ThenTheNewestByDpkgsOrder",
                   "listed 7.2+dfsg-7+deb12u9 7.2+dfsg-7+deb12u10 7.2+dfsg-7\nchosen 7.2+dfsg-7+deb12u2 ''\n", 0,
                   "[7.2+dfsg-7+deb12u10]\n", ""},
        SharedCase{"OnlyWhatItAccepts",
                   "listed 7.2+dfsg-7 8.0.4+dfsg-1 1:8.1.2+ds-1\nchosen 8.0.4+dfsg-1 1:8.1.2+ds-1 is_72\n", 0,
                   "[7.2+dfsg-7]\n", ""},
        SharedCase{"NoneWhenItAcceptsNone", "listed 8.0.4+dfsg-1 1:8.1.2+ds-1\nchosen 7.2+dfsg-7 '' is_72\n", 0,
                   "[]\n", ""},
        // The key: the first 16 hex digits of the input's SHA-256.
        SharedCase{"KeysByTheInputsSha256", "printf abc | build_cache_key\n", 0, "ba7816bf8f01cfea\n", ""},
        // Seconds in tenths, rounded; the clock in nanoseconds.
        SharedCase{"TimesInTenths",
                   "[[ $(build_clock) =~ ^[0-9]{19}$ ]] && echo nanoseconds\n"
                   "build_clock() { echo 12350000000; }\n"
                   "build_seconds_since 0; build_seconds_since 12300000000; build_seconds_since 12349999999\n",
                   0, "nanoseconds\n12.4\n0.1\n0.0\n", ""},
        // The lock: held until the script ends; a second run waits, and
        // one that cannot take it says so.
        SharedCase{"LocksUntilTheScriptEnds",
                   "( build_cache_lock \"$PWD/locks/a.lock\"\n"
                   "  flock -n \"$PWD/locks/a.lock\" true && echo free || echo held\n"
                   ")\n"
                   "flock -n \"$PWD/locks/a.lock\" true && echo free || echo held\n",
                   0, "held\nfree\n", ""},
        SharedCase{"AnotherRunWaits",
                   "mkdir locks\n"
                   "flock locks/b.lock sh -c 'touch locked; sleep 0.5; echo first' &\n"
                   "while [ ! -e locked ]; do sleep 0.01; done\n"
                   "build_cache_lock locks/b.lock; echo second\n",
                   0, "first\nsecond\n", ""},
        SharedCase{"SaysALockItCannotTake", "touch file\nbuild_cache_lock file/c.lock; echo taken\n", 1, "",
                   "build.sh: error: cannot open the lock file/c.lock\n"},
        // The cache's place, as the user gave it, and the source list in it
        // always by an absolute path (apt-get source runs elsewhere).
        SharedCase{"FindsTheCache",
                   "{ echo \"$build_cache_root $debian_source_dir\"\n"
                   "  XDG_CACHE_HOME=/x; libs; echo \"$build_cache_root $debian_source_dir\"\n"
                   "  S3WAKE_CACHE=rel; libs; echo \"$build_cache_root $debian_source_dir\"; } | sed \"s|$PWD|PWD|g\"\n",
                   0,
                   "PWD/home/.cache/s3wake PWD/home/.cache/s3wake/apt\n"
                   "/x/s3wake /x/s3wake/apt\n"
                   "rel PWD/rel/apt\n",
                   ""}),
    [](const auto &info) { return std::string(info.param.Name); });

// install-deps.sh installs what is missing, and writes no apt configuration:
// on a system with Debian's archive configured, it runs nothing but
// dpkg-query when everything is there, and apt-get update and install when
// something is not.
struct InstallCase {
  const char *Name;
  const char *Extra;  // a package named on its command line, which is not installed
  std::string Runs;
};

void PrintTo(const InstallCase &c, std::ostream *os) { *os << c.Name; }

class InstallDepsTest : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallDepsTest, InstallsWhatIsMissingAndWritesNoAptConfiguration) {
  const InstallCase &c = GetParam();
  TestFolder folder("install_deps");
  const fs::path bin = folder.Path() / "bin", ran = folder.Path() / "ran";
  const auto tool = [&](const std::string &name, const std::string &body) {
    Write(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Everything is installed but the package named on the command line.
  tool("dpkg-query", "case \" $* \" in *' s3wake-made-up-package '*) exit 1 ;; esac\nprintf 'install ok installed'\n");
  for (const char *name : {"apt-get", "apt-cache", "tee", "cp", "mv", "install", "dd", "ln"}) {
    tool(name, "echo \"" + std::string(name) + " $*\" >>" + ran.string() + "\n");
  }
  tool("sudo", "exec \"$@\"\n");
  const ToolRun run = folder.Run("cd " + std::string(SOURCE_DIR) + " && PATH=" + bin.string() +
                                 ":$PATH bash scripts/install-deps.sh " + c.Extra);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadText(ran), c.Runs);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, InstallDepsTest,
    ::testing::Values(InstallCase{"EverythingInstalled", "", ""},
                      InstallCase{"OneMissing", "s3wake-made-up-package",
                                  "apt-get update -q\n"
                                  "apt-get install -y -q --no-install-recommends s3wake-made-up-package\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

// One install-deps.sh at a time: apt-get runs while the run holds its lock
// in the cache (a second run would wait), and without the lock's
// descriptor, which a service a package starts would otherwise keep.
TEST(InstallDepsLockTest, AptRunsUnderTheLockWithoutItsDescriptor) {
  TestFolder folder("install_deps_lock");
  const fs::path bin = folder.Path() / "bin", ran = folder.Path() / "ran", lock = folder.Path() / "cache" / "install-deps.lock";
  const auto tool = [&](const std::string &name, const std::string &body) {
    Write(bin / name, "#!/bin/bash\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  tool("dpkg-query", "case \" $* \" in *' s3wake-made-up-package '*) exit 1 ;; esac\nprintf 'install ok installed'\n");
  tool("apt-get", "flock -n " + lock.string() + " true && held=free || held=held\n"
                  "ls -l /proc/$$/fd | grep -q install-deps.lock && open=open || open=closed\n"
                  "echo \"$1 $held $open\" >>" + ran.string() + "\n");
  tool("sudo", "exec \"$@\"\n");
  const ToolRun run = folder.Run("cd " + std::string(SOURCE_DIR) + " && PATH=" + bin.string() + ":$PATH S3WAKE_CACHE=" +
                                 (folder.Path() / "cache").string() + " bash scripts/install-deps.sh s3wake-made-up-package");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadText(ran), "update held closed\ninstall held closed\n");
}

}  // namespace
