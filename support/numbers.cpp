/*
 * Reads the numbers a user types and returns either the value or a BadInput error that echoes the
 * text. ParseHex and ParseCount check the characters first, then the length, and only then
 * convert, so std::stoull never sees input it would throw on. ParseBoard builds on ParseHex and
 * adds the word "none".
 */
#include "support/numbers.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace s3wake {

llvm::Expected<std::uint64_t> ParseHex(const std::string &text, std::uint64_t max) {
  std::string digits = text;
  // A bare "0x" is too short to lose its prefix, so its x fails the digit check below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.erase(0, 2);
  }
  // std::stoull would accept a sign, leading blanks or trailing junk; this check refuses them.
  if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return BadInput(fmt::format("{} is not a number (hex, with or without 0x)", Echo(text)));
  }
  // Leading zeros carry no value; more than 16 significant digits cannot fit.
  const auto first = digits.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  std::uint64_t value = 0;
  if (significant.size() <= 16) value = std::stoull(significant, nullptr, 16);
  // An overlong number leaves value at 0, which max alone would let through, so the length is
  // tested again.
  if (significant.size() > 16 || value > max) {
    return BadInput(fmt::format("{} is out of range ({})", Echo(text), HexRange(max)));
  }
  return value;
}

llvm::Expected<std::uint64_t> ParseCount(const std::string &text, std::uint64_t min, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return BadInput(fmt::format("{} is not a count (decimal digits)", Echo(text)));
  }
  const auto first = text.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : text.substr(first);
  std::uint64_t value = 0;
  // Any 19-digit decimal fits in 64 bits, as 2^64 has 20 digits.
  if (significant.size() <= 19) value = std::stoull(significant, nullptr, 10);
  if (significant.size() > 19 || value < min || value > max) {
    return BadInput(fmt::format("{} is out of range ({}–{})", Echo(text), min, max));
  }
  return value;
}

// An empty optional means "none"; an error means the text was neither that nor a byte.
llvm::Expected<std::optional<std::uint8_t>> ParseBoard(const std::string &text) {
  // A word, not a number: taken in any case, as hex digits are.
  if (llvm::StringRef(text).equals_insensitive("none")) return std::optional<std::uint8_t>{};
  auto value = ParseHex(text, 0xFF);
  if (!value) {
    // LLVM requires an error to be consumed before it is dropped.
    llvm::consumeError(value.takeError());
    // A second parse with the widest limit finds the cause: "1FF" now succeeds and is out of
    // range, while "zz" fails again.
    auto again = ParseHex(text, ~std::uint64_t{0});
    const bool number = static_cast<bool>(again);
    if (!again) llvm::consumeError(again.takeError());
    return BadInput(fmt::format("{} is {} (a byte in hex, 0x00–0xFF, or none)", Echo(text),
                            number ? "out of range" : "not a number"));
  }
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*value)};
}

}  // namespace s3wake
