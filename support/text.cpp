/*
 * Formats numbers, bytes and names for messages and reports. HexRange sizes both ends of a range
 * with DigitsOf and pads them through Hex, while the other functions stand alone.
 */
#include "support/text.h"

#include <algorithm>

#include <fmt/format.h>
#include <llvm/Support/ConvertUTF.h>

namespace s3wake {
namespace {

// 0xFFFF gives 4, 0x100 gives 3 and 0 gives 1. Stopping at 16 avoids a shift by 64 bits, which is
// undefined.
unsigned DigitsOf(std::uint64_t max) {
  unsigned digits = 1;
  while (digits < 16 && (max >> (4 * digits)) != 0) ++digits;
  return digits;
}

}  // namespace

bool IsUtf8(llvm::StringRef text) {
  const auto *begin = reinterpret_cast<const llvm::UTF8 *>(text.data());
  return llvm::isLegalUTF8String(&begin, begin + text.size());
}

// The width is a minimum without the 0x: 0x12345 with 4 digits keeps all five.
std::string Hex(std::uint64_t value, unsigned digits) { return fmt::format("0x{:0{}X}", value, digits); }

std::string HexRange(std::uint64_t max) {
  return fmt::format("{}\u2013{}", Hex(0, DigitsOf(max)), Hex(max, DigitsOf(max)));
}

std::string Printable(llvm::StringRef bytes, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    // Escaping the backslash keeps a typed \x41 distinct from an escaped byte.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += fmt::format("\\x{:02X}", byte);
    }
  }
  // The limit counts input bytes, and an escaped one takes four characters.
  if (bytes.size() > shown) out += "...";
  return out;
}

std::string Counted(std::uint64_t n, const char *one, const char *many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Ties keep the earlier name. The allowed distance is 2 edits, or a third of the length if larger:
// 4 for 12 letters.
std::string NearestName(const std::string &given, const std::vector<std::string> &known) {
  std::string best;
  unsigned best_distance = 0;
  for (const std::string &name : known) {
    const unsigned distance = llvm::StringRef(given).edit_distance(name);
    if (best.empty() || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  // A guess further off than a third of the word is no help.
  return best_distance <= std::max<std::size_t>(2, given.size() / 3) ? best : std::string();
}

}  // namespace s3wake
