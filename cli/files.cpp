/*
 * Moves whole files between disk and memory, and returns each failure as an llvm::Error that opens
 * with the path. Reading asks for the size first and refuses a file above the bound before loading
 * any of it. Writing fills a temporary file and renames it over the target as the last step, so
 * the target's name never shows half-written content. The check against overwriting an input only
 * compares, so it has to run before the write.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "pe/pe_file.h"

namespace s3wake::cli {
namespace {

// The message is passed as an argument of "%s", so a percent sign in a path is printed as it is,
// not read as a format.
llvm::Error Fail(const std::string &message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", message.c_str());
}

}  // namespace

llvm::Expected<std::vector<std::uint8_t>> ReadInput(const std::string &path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(fmt::format("{}: {}", path, ec.message()));
  if (size > pe::kMaxFileBytes) {
    return Fail(fmt::format("{}: 0x{:X} bytes, above the 0x{:X} this tool reads", path, size, pe::kMaxFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) return Fail(fmt::format("{}: cannot read", path));
  return bytes;
}

llvm::Error WriteOutput(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // For out/a.ffs the template is out/.a.ffs.XXXXXX, and mkstemp puts the real name in place of
  // the X's. Staying in the target's folder keeps the rename on one file system.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(fmt::format("{}: cannot create a file in {}", path, folder.string()));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An early
  // break leaves done short, which fails the check below.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable by its owner only, hence the fchmod. The fsync comes before
  // the rename, so the data is on its way to disk before the name points at it.
  const bool written = done == bytes.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return Fail(fmt::format("{}: cannot write", path));
  }
  return llvm::Error::success();
}

llvm::Error WriteOutput(const std::string &path, const std::string &text) {
  return WriteOutput(path, llvm::ArrayRef<std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                        text.size()));
}

llvm::Error RefuseOverwritingAnInput(const std::string &output, const std::vector<std::string> &inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return llvm::Error::success();
  for (const std::string &input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return Fail(fmt::format("{}: the output is the input {}; write it elsewhere", output, input));
    }
  }
  return llvm::Error::success();
}

}  // namespace s3wake::cli
