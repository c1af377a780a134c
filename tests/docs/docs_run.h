// The runs the QEMU tests make, left for the pages that show them: a block
// `console ran-by=NAME` in README.md or docs/ is held to DOCS_RUNS/NAME.txt
// (tests/docs/doc_examples.py). Its first line is "$ " and the command as
// the page shows it, then what that command prints, from the same printer
// the command's own program uses. A boot takes a minute; the pages' test
// does not boot again.
#ifndef TESTS_DOCS_DOCS_RUN_H_
#define TESTS_DOCS_DOCS_RUN_H_

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace s3wake::docs {

inline std::string RunPath(const std::string &name) { return std::string(DOCS_RUNS_DIR) + "/" + name + ".txt"; }

// An earlier run's file goes first: a test that skips, or stops before
// its run, leaves none behind for the pages to be held to.
inline void ForgetRun(const std::string &name) {
  std::error_code ec;
  std::filesystem::remove(RunPath(name), ec);
}

// Written whole or not at all. `status` other than 0 ends the file as
// "[N]", as a page shows an exit status.
inline bool WriteRun(const std::string &name, const std::string &command, const std::string &printed,
                     int status = 0) {
  std::error_code ec;
  std::filesystem::create_directories(DOCS_RUNS_DIR, ec);
  const std::string path = RunPath(name), partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << "$ " << command << "\n" << printed;
    if (!printed.empty() && printed.back() != '\n') out << "\n";
    if (status != 0) out << "[" << status << "]\n";
    if (!out.flush()) return false;
  }
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

}  // namespace s3wake::docs

#endif  // TESTS_DOCS_DOCS_RUN_H_
