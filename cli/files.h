// The files a verb reads and writes: inputs read whole and bounded, outputs
// written whole or not at all, and never over one of the verb's inputs.
#ifndef CLI_FILES_H_
#define CLI_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

namespace s3wake::cli {

// The whole file; nothing a flash part holds comes near the bound.
llvm::Expected<std::vector<std::uint8_t>> ReadInput(const std::string &path);

// A temporary file in the output's folder, renamed over it when whole: a
// failed run leaves no output behind.
llvm::Error WriteOutput(const std::string &path, llvm::ArrayRef<std::uint8_t> bytes);
llvm::Error WriteOutput(const std::string &path, const std::string &text);

// Refuses an output that is one of the inputs: the same file by device and
// inode, whatever the names (a link, "./x", another path to it). An output
// that does not exist yet is none of them.
llvm::Error RefuseOverwritingAnInput(const std::string &output, const std::vector<std::string> &inputs);

}  // namespace s3wake::cli

#endif  // CLI_FILES_H_
