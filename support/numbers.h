// One number syntax for everything a user types or writes in a machine file.
// Registers, ports, addresses and byte values are hexadecimal, with or
// without 0x, as they stand in a data sheet: "0400" is 0x400 and "10" is
// 0x10, never octal or decimal. Counts (reports, instructions) are decimal.
#ifndef SUPPORT_NUMBERS_H_
#define SUPPORT_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>

#include <llvm/Support/Error.h>

#include "support/text.h"

namespace s3wake {

// A hex value up to `max`. Errors read "0xZZ is not a number" or
// "0x10000 is out of range (0x0000–0xFFFF)"; the caller names the option.
llvm::Expected<std::uint64_t> ParseHex(const std::string &text, std::uint64_t max);

// A decimal count from `min` to `max`.
llvm::Expected<std::uint64_t> ParseCount(const std::string &text, std::uint64_t min, std::uint64_t max);

// The board's status byte in hex, or "none" for no device at 0x1200.
llvm::Expected<std::optional<std::uint8_t>> ParseBoard(const std::string &text);

// User text as an error message echoes it: at most 40 characters, each
// byte that is not printable ASCII as \xNN, so the message stays one
// readable line whatever the input held.
inline std::string Echo(const std::string &text) { return Printable(text, 40); }

}  // namespace s3wake

#endif  // SUPPORT_NUMBERS_H_
