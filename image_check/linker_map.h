// The symbol a linker's map puts at an address: how `check --map` names an
// entry point when the file itself carries no symbol table.
#ifndef IMAGE_CHECK_LINKER_MAP_H_
#define IMAGE_CHECK_LINKER_MAP_H_

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace s3wake::image_check {

// lld-link writes "0001:00000000  _S3WakeFilterEntry  fffc0200 f
// s3_wake_filter.obj"; GNU ld writes "0xfffc0200  _S3WakeFilterEntry@8".
// Section names and object files on the same lines are not symbols. Reads
// at most a million lines.
std::optional<std::string> MapSymbolAt(std::istream &map, std::uint64_t address);
// The largest map read: the module's is a few KiB.
constexpr std::uint64_t kMaxMapBytes = std::uint64_t{64} << 20;

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_LINKER_MAP_H_
