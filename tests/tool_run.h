// Running a tool as a user does, from a folder of the running test's own:
// its exit status, its standard output and its standard error.
#ifndef TESTS_TOOL_RUN_H_
#define TESTS_TOOL_RUN_H_

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace s3wake::testing {

struct ToolRun {
  int exit_code;
  std::string out, err;
};

inline std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A one-line file of the tree, such as a pinned version, without its
// trailing blanks and newline.
inline std::string ReadPinned(const std::filesystem::path &path) {
  std::string line = ReadText(path);
  line.erase(line.find_last_not_of(" \n") + 1);
  return line;
}

// `command` through the shell, no standard input; its output kept in
// `folder` under names that start with a dot while it runs.
inline ToolRun RunIn(const std::filesystem::path &folder, const std::string &command) {
  const std::filesystem::path out = folder / ".stdout", err = folder / ".stderr";
  const std::string line = command + " >" + out.string() + " 2>" + err.string() + " </dev/null";
  const int status = std::system(line.c_str());
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// A fresh folder for the running test, named after it, removed with it.
class TestFolder {
 public:
  explicit TestFolder(const std::string &prefix) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() { std::filesystem::remove_all(path_); }
  TestFolder(const TestFolder &) = delete;
  TestFolder &operator=(const TestFolder &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  std::filesystem::path Write(const std::string &name, const std::string &bytes) const {
    const std::filesystem::path path = path_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  ToolRun Run(const std::string &command) const { return RunIn(path_, command); }

 private:
  std::filesystem::path path_;
};

}  // namespace s3wake::testing

#endif  // TESTS_TOOL_RUN_H_
