// One number syntax for everything a user types or writes in a machine file.
// Registers, ports, addresses and byte values are hexadecimal, with or
// without 0x, as they stand in a data sheet: "0400" is 0x400 and "10" is
// 0x10, never octal or decimal. Counts (reports, instructions) are decimal.
#ifndef SIMULATOR_NUMBERS_H_
#define SIMULATOR_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>

#include <llvm/Support/Error.h>

namespace s3wake::sim {

// A hex value up to `max`. Errors read "0xZZ is not a number" or
// "0x10000 is out of range (0x0000–0xFFFF)"; the caller names the option.
llvm::Expected<std::uint64_t> ParseHex(const std::string &text, std::uint64_t max);

// A decimal count up to `max`.
llvm::Expected<std::uint64_t> ParseCount(const std::string &text, std::uint64_t max);

// The board's status byte in hex, or "none" for no device at 0x1200.
llvm::Expected<std::optional<std::uint8_t>> ParseBoard(const std::string &text);

// User text as an error message may echo it: control bytes and bytes
// outside ASCII as \xNN, and cut after 40 characters, so that the message
// stays one readable line whatever the input held.
std::string Printable(const std::string &text);

// "0x0800" with as many digits as `max` has: the form every report uses.
std::string Hex(std::uint64_t value, unsigned digits);
// The range as errors state it: "0x0000–0xFFFF".
std::string HexRange(std::uint64_t max);

}  // namespace s3wake::sim

#endif  // SIMULATOR_NUMBERS_H_
