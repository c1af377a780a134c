// The build scripts fetch Debian's source packages through a private source
// list in their cache (scripts/lib/debian-source.sh) and leave the system's
// apt configuration as it is. Their tests give them a made-up /etc/apt
// (S3WAKE_APT_ETC) and check what they did with it.
#ifndef TESTS_PRIVATE_APT_H_
#define TESTS_PRIVATE_APT_H_

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tool_run.h"

namespace s3wake::testing {

// The options every apt command of the scripts starts with, for a cache at
// `cache`: the private list, an empty sources.list.d, private lists and a
// private package cache, and downloads as the user who runs it.
inline std::string PrivateAptOptions(const std::filesystem::path &cache) {
  const std::string apt = (cache / "apt").string();
  const passwd *user = ::getpwuid(::geteuid());
  return "-o Dir::Etc::SourceList=" + apt + "/deb-src.sources -o Dir::Etc::SourceParts=" + apt +
         "/parts -o Dir::State::Lists=" + apt + "/lists -o Dir::Cache=" + apt + "/cache -o APT::Sandbox::User=" +
         (user != nullptr ? user->pw_name : "");
}

// A system's apt configuration: Debian's archive in a deb822 stanza with its
// Signed-By (and a comment), its security archive as a one-line entry with
// [signed-by=...], and a third-party repository whose address says "debian".
inline void MakeUpAptEtc(const std::filesystem::path &etc) {
  std::filesystem::create_directories(etc / "sources.list.d");
  std::ofstream(etc / "sources.list.d" / "debian.sources", std::ios::binary)
      << "Types: deb\n"
         "# the archive on 2025-05-20\n"
         "URIs: http://deb.debian.org/debian\n"
         "Suites: bookworm bookworm-updates\n"
         "Components: main\n"
         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";
  std::ofstream(etc / "sources.list", std::ios::binary)
      << "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security "
         "bookworm-security main\n"
         "deb [signed-by=/usr/share/keyrings/example.gpg] https://download.example.com/linux/debian bookworm stable\n";
}

// What the scripts make of MakeUpAptEtc's configuration.
inline std::string PrivateListOfMadeUpAptEtc(const std::filesystem::path &etc) {
  return "# Debian's source packages for s3wake's build scripts, from the deb entries in " + etc.string() +
         ";\n"
         "# apt reads it only where a command names it (-o Dir::Etc::SourceList).\n"
         "Types: deb-src\n"
         "URIs: http://security.debian.org/debian-security\n"
         "Suites: bookworm-security\n"
         "Components: main\n"
         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
         "\n"
         "Types: deb-src\n"
         "URIs: http://deb.debian.org/debian\n"
         "Suites: bookworm bookworm-updates\n"
         "Components: main\n"
         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";
}

// Every file and folder under `dir`, each file with its bytes, sorted: two
// equal texts are the same tree.
inline std::string TreeText(const std::filesystem::path &dir) {
  std::vector<std::string> entries;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    entries.push_back(e.is_regular_file() ? name + ":\n" + ReadText(e.path()) : name + "/");
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string &e : entries) text += e + "\n";
  return text;
}

}  // namespace s3wake::testing

#endif  // TESTS_PRIVATE_APT_H_
