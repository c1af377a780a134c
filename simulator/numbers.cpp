/*
 * Turns typed text into bounded numbers and formats numbers and user text for messages. Each
 * parser checks the characters first, then drops leading zeros and limits the digit count, so
 * std::stoull meets only input it can convert and never throws. Errors pass through Fail, quoting
 * the input by way of Printable.
 */
#include "simulator/numbers.h"

#include <fmt/format.h>

namespace s3wake::sim {
namespace {

// Hex digits needed to write `max`, at least one: 0x1F gives 2 and 0xFFFF gives 4. Stopping at 16
// also keeps the shift below 64 bits, where it would be undefined.
unsigned DigitsOf(std::uint64_t max) {
  unsigned digits = 1;
  while (digits < 16 && (max >> (4 * digits)) != 0) ++digits;
  return digits;
}

llvm::Error Fail(const std::string &message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), message);
}

}  // namespace

std::string Printable(const std::string &text) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

// `digits` is a minimum width: a larger value is printed in full, not cut.
std::string Hex(std::uint64_t value, unsigned digits) {
  return fmt::format("0x{:0{}X}", value, digits);
}

std::string HexRange(std::uint64_t max) {
  return fmt::format("{}\u2013{}", Hex(0, DigitsOf(max)), Hex(max, DigitsOf(max)));
}

llvm::Expected<std::uint64_t> ParseHex(const std::string &text, std::uint64_t max) {
  std::string digits = text;
  // The prefix goes only when something follows it, so a bare "0x" fails on its x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.erase(0, 2);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return Fail(fmt::format("{} is not a number (hex, with or without 0x)", Printable(text)));
  }
  // Leading zeros carry no value; more than 16 significant digits cannot fit.
  const auto first = digits.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  std::uint64_t value = 0;
  if (significant.size() <= 16) value = std::stoull(significant, nullptr, 16);
  // The length is tested again because an overlong number was never converted and its value is
  // still 0.
  if (significant.size() > 16 || value > max) {
    return Fail(fmt::format("{} is out of range ({})", Printable(text), HexRange(max)));
  }
  return value;
}

llvm::Expected<std::uint64_t> ParseCount(const std::string &text, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(fmt::format("{} is not a count (decimal digits)", Printable(text)));
  }
  const auto first = text.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : text.substr(first);
  std::uint64_t value = 0;
  // Any 19 decimal digits fit in 64 bits, but 20 may not, so longer counts are refused whatever
  // `max` is.
  if (significant.size() <= 19) value = std::stoull(significant, nullptr, 10);
  if (significant.size() > 19 || value > max) {
    return Fail(fmt::format("{} is out of range (0–{})", Printable(text), max));
  }
  return value;
}

// An empty optional is a successful answer, no device, and is distinct from an error.
llvm::Expected<std::optional<std::uint8_t>> ParseBoard(const std::string &text) {
  if (text == "none") return std::optional<std::uint8_t>{};
  auto value = ParseHex(text, 0xFF);
  if (!value) {
    // LLVM requires an error to be consumed before it is dropped; this one is replaced by a
    // message that also mentions "none".
    llvm::consumeError(value.takeError());
    // Parsing again with the widest limit tells the two failures apart: "1FF" now succeeds and is
    // out of range, while "zz" fails again and is not a number.
    auto again = ParseHex(text, ~std::uint64_t{0});
    const bool number = static_cast<bool>(again);
    if (!again) llvm::consumeError(again.takeError());
    return Fail(fmt::format("{} is {} (a byte in hex, 0x00–0xFF, or none)", Printable(text),
                            number ? "out of range" : "not a number"));
  }
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*value)};
}

}  // namespace s3wake::sim
