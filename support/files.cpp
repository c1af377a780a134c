/*
 * Moves file contents between disk and memory and turns system failures into one-line BadInput
 * errors. Inputs are looked up with stat before they are opened, which is where a directory is
 * refused. Outputs are built in a temporary file and take their final name only as the last step.
 * The system error is captured with LastError before any clean-up call, since that call may
 * overwrite errno, and Why then puts it into words.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "support/error.h"

namespace s3wake::files {
namespace {

// generic_category gives errno values the numbering of std::errc, which the switch in Why relies
// on.
std::error_code LastError() { return {errno, std::generic_category()}; }

// The file's own kind, before it is opened: a directory opens as a stream
// on Linux and only fails at the first read.
llvm::Error CheckInput(const std::string &path, struct stat *st) {
  if (::stat(path.c_str(), st) != 0) return BadInput(fmt::format("{}: {}", path, Why(LastError())));
  if (S_ISDIR(st->st_mode)) return BadInput(fmt::format("{}: is a directory", path));
  return llvm::Error::success();
}

}  // namespace

std::string Why(std::error_code error) {
  switch (static_cast<std::errc>(error.value())) {
    case std::errc::no_such_file_or_directory: return "no such file";
    case std::errc::is_a_directory: return "is a directory";
    case std::errc::not_a_directory: return "a part of the path is not a directory";
    case std::errc::permission_denied: return "permission denied";
    case std::errc::read_only_file_system: return "read-only file system";
    case std::errc::no_space_on_device: return "no space left on the device";
    default: return error.message();
  }
}

llvm::Expected<std::vector<std::uint8_t>> ReadInput(const std::string &path, std::uint64_t max_bytes) {
  struct stat st {};
  if (llvm::Error e = CheckInput(path, &st)) return std::move(e);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BadInput(fmt::format("{}: {}", path, Why(LastError())));
  // Read to the end, whatever stat said: a device or FIFO has no size.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error = LastError();
      ::close(fd);
      return BadInput(fmt::format("{}: {}", path, Why(error)));
    }
    if (n == 0) break;
    // Checked before the append, so the buffer never grows past the limit. With a limit of 100 and
    // 60 bytes held, a read of 40 is kept and one of 41 is refused.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return BadInput(fmt::format("{}: more than the 0x{:X} bytes this tool reads", path, max_bytes));
    }
    bytes.insert(bytes.end(), block.begin(), block.begin() + n);
  }
  ::close(fd);
  return bytes;
}

llvm::Expected<std::string> ReadText(const std::string &path, std::uint64_t max_bytes) {
  auto bytes = ReadInput(path, max_bytes);
  if (!bytes) return bytes.takeError();
  return std::string(bytes->begin(), bytes->end());
}

// The stream must not be open yet, as opening an open stream fails.
llvm::Error OpenInput(const std::string &path, std::ifstream *in) {
  struct stat st {};
  if (llvm::Error e = CheckInput(path, &st)) return e;
  in->open(path, std::ios::binary);
  if (!*in) return BadInput(fmt::format("{}: {}", path, Why(LastError())));
  return llvm::Error::success();
}

llvm::Error WriteOutput(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  struct stat st {};
  // Caught here because a rename onto a directory would fail only after all the data was written.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return BadInput(fmt::format("{}: is a directory", path));
  if (::stat(folder.c_str(), &st) != 0) {
    return BadInput(fmt::format("{}: cannot write: the folder {}: {}", path, folder.string(), Why(LastError())));
  }
  // The temporary file shares the target's folder because rename cannot cross file systems. For
  // out.bin the template is .out.bin.XXXXXX; mkstemp replaces the X characters in place, so temp
  // then holds the real name.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return BadInput(fmt::format("{}: cannot write in {}: {}", path, folder.string(), Why(LastError())));
  std::size_t done = 0;
  std::error_code error;
  // write may take fewer bytes than offered, so each pass goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = LastError();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file for its owner only, so the mode is widened here. fsync comes before
  // the rename, so that the final name is not given to data still waiting to reach the disk.
  if (!error && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = LastError();
  ::close(fd);
  // If path is a symbolic link, this replaces the link and not the file it points to.
  if (!error && std::rename(temp.c_str(), path.c_str()) != 0) error = LastError();
  if (error) {
    std::remove(temp.c_str());
    return BadInput(fmt::format("{}: cannot write: {}", path, Why(error)));
  }
  return llvm::Error::success();
}

llvm::Error WriteOutput(const std::string &path, const std::string &text) {
  return WriteOutput(path, llvm::ArrayRef<std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                        text.size()));
}

// Has to run before WriteOutput, whose rename gives the path a new inode.
llvm::Error RefuseOverwritingAnInput(const std::string &output, const std::vector<std::string> &inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return llvm::Error::success();
  for (const std::string &input : inputs) {
    struct stat in {};
    if (input.empty() || ::stat(input.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return BadInput(fmt::format("{}: the output is the input {}; write it elsewhere", output, input));
    }
  }
  return llvm::Error::success();
}

}  // namespace s3wake::files
