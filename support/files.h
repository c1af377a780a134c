// The files a tool reads and writes: an input read whole and bounded, or
// opened to be read as a stream; an output written whole or not at all, and
// never over one of the tool's own inputs. Every error names the path the
// user gave and says why in words ("no such file", "is a directory"); no
// temporary name ever reaches a message.
#ifndef SUPPORT_FILES_H_
#define SUPPORT_FILES_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

namespace s3wake::files {

// Why a file operation failed, as a user reads it: "no such file", "is a
// directory", "permission denied", or the system's own words.
std::string Why(std::error_code error);

// The whole file, when it is at most `max_bytes` long; "-" is standard
// input, read once, the same bytes each time it is asked for.
llvm::Expected<std::vector<std::uint8_t>> ReadInput(const std::string &path, std::uint64_t max_bytes);
llvm::Expected<std::string> ReadText(const std::string &path, std::uint64_t max_bytes);

// A stream on the file at `path` (a regular file, a FIFO or a device; not a
// directory), for input read piece by piece.
llvm::Error OpenInput(const std::string &path, std::ifstream *in);

// The one way a tool writes an output, by what is at the path:
// - nothing, or a regular file: a temporary file in the same folder, renamed
//   over it when whole, so a failed run leaves what was there;
// - a device or a FIFO: written through (opened, written, closed), never
//   replaced, so /dev/null stays a device and a FIFO's reader gets the bytes;
// - a symbolic link: followed, and the file it ends at written as above
//   (a regular file's temporary beside that file); one through /proc
//   (/dev/stdout) is written through, on this process's own descriptor when
//   it is one; a link to nothing is refused, as a directory is, and so is
//   "-" (standard output carries the report).
llvm::Error WriteOutput(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes);
llvm::Error WriteOutput(const std::string &path, const std::string &text);

// Refuses an output that is one of the inputs: the same file by device and
// inode, whatever the names (a link, "./x", another path to it). An output
// that does not exist yet is none of them. Empty inputs are skipped.
llvm::Error RefuseOverwritingAnInput(const std::string &output, const std::vector<std::string> &inputs);

}  // namespace s3wake::files

#endif  // SUPPORT_FILES_H_
