#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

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
  // "-" is standard input, read once: a verb that reads its input twice
  // (the image, to check it and then to run it) reads the same bytes.
  static std::optional<std::vector<std::uint8_t>> standard_input;
  const bool from_stdin = path == "-";
  if (from_stdin && standard_input) {
    if (standard_input->size() > max_bytes) {
      return BadInput(fmt::format("{}: more than the 0x{:X} bytes this tool reads", path, max_bytes));
    }
    return *standard_input;
  }
  struct stat st {};
  if (!from_stdin) {
    if (llvm::Error e = CheckInput(path, &st)) return std::move(e);
  }
  const int fd = from_stdin ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return BadInput(fmt::format("{}: more than the 0x{:X} bytes this tool reads", path, max_bytes));
    }
    bytes.insert(bytes.end(), block.begin(), block.begin() + n);
  }
  ::close(fd);
  if (from_stdin) standard_input = bytes;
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

namespace {

// Every byte to `fd`, or the error that stopped it.
std::error_code WriteAll(int fd, llvm::ArrayRef<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? LastError() : std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A device or a FIFO is written through: opened as it is, with no temporary
// beside it, no rename over it and no truncation. Replacing it would turn a
// system's /dev/null into a regular file, or leave a FIFO's reader waiting.
llvm::Error WriteThrough(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return BadInput(fmt::format("{}: cannot write: {}", path, Why(LastError())));
  std::error_code error = WriteAll(fd, bytes);
  if (::close(fd) != 0 && !error) error = LastError();
  if (error) return BadInput(fmt::format("{}: cannot write: {}", path, Why(error)));
  return llvm::Error::success();
}

// A regular file, or a path with nothing there yet: a temporary file in the
// same folder, renamed over `target` when whole, so that a failed write
// leaves what was there. A file that was there keeps its permissions.
llvm::Error WriteReplacing(const std::string &path, const std::filesystem::path &target,
                           llvm::ArrayRef<std::uint8_t> bytes, const struct stat *existing) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return BadInput(fmt::format("{}: cannot write: the folder {}: {}", path, folder.string(), Why(LastError())));
  }
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return BadInput(fmt::format("{}: cannot write in {}: {}", path, folder.string(), Why(LastError())));
  std::error_code error = WriteAll(fd, bytes);
  const mode_t mode = existing != nullptr ? (existing->st_mode & 07777) : 0644;
  if (!error && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) error = LastError();
  ::close(fd);
  if (!error && std::rename(temp.c_str(), target.c_str()) != 0) error = LastError();
  if (error) {
    std::remove(temp.c_str());
    return BadInput(fmt::format("{}: cannot write: {}", path, Why(error)));
  }
  return llvm::Error::success();
}

}  // namespace

llvm::Error WriteOutput(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes) {
  // Standard output carries the report; an output named "-" is never a file
  // of that name.
  if (path == "-") {
    return BadInput("-: an output is a file here: standard output carries the report (give /dev/stdout to mix them)");
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return BadInput(fmt::format("{}: cannot write: {}", path, Why(LastError())));
    return WriteReplacing(path, path, bytes, nullptr);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link to nothing: which file it would make is the link's business,
    // and a typo in a link is not a reason to make a file somewhere else.
    if (S_ISLNK(link.st_mode) && errno == ENOENT) {
      std::error_code ignored;
      const std::filesystem::path to = std::filesystem::read_symlink(path, ignored);
      return BadInput(fmt::format("{}: cannot write: a symbolic link to {}, which does not exist", path, to.string()));
    }
    return BadInput(fmt::format("{}: cannot write: {}", path, Why(LastError())));
  }
  if (S_ISDIR(st.st_mode)) return BadInput(fmt::format("{}: is a directory", path));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteThrough(path, bytes);
  if (!S_ISREG(st.st_mode)) return BadInput(fmt::format("{}: cannot write: neither a file, a device nor a FIFO", path));
  if (!S_ISLNK(link.st_mode)) return WriteReplacing(path, path, bytes, &st);
  // A link through /proc (/dev/stdout, /dev/fd/N) names a descriptor some
  // other process opened, on a file it goes on writing: written through, as
  // a shell's redirection is, not replaced under it.
  std::filesystem::path hop = std::filesystem::absolute(path);
  for (int i = 0; i < 40 && std::filesystem::is_symlink(hop); ++i) {
    // Each link where it is, its folders resolved: /dev/fd/1 is /proc/<pid>/fd/1.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(hop.parent_path(), error);
    if (error) break;
    const std::string at = (folder / hop.filename()).string();
    if (at.rfind("/proc/", 0) == 0) {
      // One of this process's own descriptors (/dev/stdout is
      // /proc/self/fd/1): written on that descriptor, at its offset, as the
      // report after it is.
      std::optional<int> own;
      for (const std::string &fds : {std::string("/proc/self/fd/"), fmt::format("/proc/{}/fd/", ::getpid())}) {
        if (at.rfind(fds, 0) == 0 && at.size() > fds.size() && at.size() - fds.size() < 10 &&
            at.find_first_not_of("0123456789", fds.size()) == std::string::npos) {
          own = std::stoi(at.substr(fds.size()));
        }
      }
      if (!own) return WriteThrough(path, bytes);
      const int fd = ::dup(*own);
      if (fd < 0) return BadInput(fmt::format("{}: cannot write: {}", path, Why(LastError())));
      std::error_code written = WriteAll(fd, bytes);
      ::close(fd);
      if (written) return BadInput(fmt::format("{}: cannot write: {}", path, Why(written)));
      return llvm::Error::success();
    }
    const std::filesystem::path to = std::filesystem::read_symlink(hop, error);
    if (error) break;
    hop = to.is_absolute() ? to : hop.parent_path() / to;
  }
  // A link to a regular file: the file it leads to is replaced, beside
  // itself, and the link stays a link.
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  if (error) return BadInput(fmt::format("{}: cannot write: {}", path, Why(error)));
  return WriteReplacing(path, target, bytes, &st);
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
    if (input.empty() || input == "-" || ::stat(input.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return BadInput(fmt::format("{}: the output is the input {}; write it elsewhere", output, input));
    }
  }
  return llvm::Error::success();
}

}  // namespace s3wake::files
