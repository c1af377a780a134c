// Numbers and bytes as every report shows them.
#ifndef SUPPORT_TEXT_H_
#define SUPPORT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>

namespace s3wake {

// "0x0800": upper-case hex with `digits` digits at least.
std::string Hex(std::uint64_t value, unsigned digits);
// "0x0000–0xFFFF": the range of a value up to `max`, in its own width.
std::string HexRange(std::uint64_t max);

// Bytes from a file or a user shown as text: printable ASCII as is, every
// other byte (and the backslash) as \xNN, so a report never carries a
// control byte or invalid UTF-8. Cut after `shown` characters with "...".
std::string Printable(llvm::StringRef bytes, std::size_t shown = std::string::npos);

// Whether `text` is UTF-8, which a JSON string must be: a path a report
// names raw is refused where it is not, rather than shown as other bytes.
bool IsUtf8(llvm::StringRef text);

// "1 access", "2 accesses", "0 accesses": a count with its noun.
std::string Counted(std::uint64_t n, const char *one, const char *many);

// The name among `known` that `given` is most likely a misspelling of, or
// empty when none is near enough to help.
std::string NearestName(const std::string &given, const std::vector<std::string> &known);

}  // namespace s3wake

#endif  // SUPPORT_TEXT_H_
