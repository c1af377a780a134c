/*
 * Finds the symbol name next to an address in a linker map by looking at tokens, not columns, so
 * one loop serves both map formats. Each line is split at white space, and the first address match
 * with a symbol beside it wins.
 */
#include "image_check/linker_map.h"

#include <cctype>
#include <iterator>
#include <sstream>
#include <vector>

namespace s3wake::image_check {

std::optional<std::string> MapSymbolAt(std::istream &map, std::uint64_t address) {
  auto is_address = [address](const std::string &token) {
    std::string digits = token;
    if (digits.rfind("0x", 0) == 0) digits.erase(0, 2);
    // Sixteen hex digits are the most that fit in 64 bits, so stoull below cannot throw for range.
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    return std::stoull(digits, nullptr, 16) == address;
  };
  auto is_symbol = [](const std::string &token) {
    if (token.empty() || token[0] == '.' || token[0] == '*' || token[0] == '(') return false;
    if (token.find(':') != std::string::npos) return false;
    if (token.size() > 4 && (token.rfind(".obj") == token.size() - 4)) return false;
    if (token.size() > 2 && token.rfind(".o") == token.size() - 2) return false;
    const bool leading = std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_';
    // A token made only of hex digits, such as the flag "f", is taken for a number and not a name.
    return leading && token.find_first_not_of("0123456789abcdefABCDEFx") != std::string::npos;
  };
  std::size_t lines = 0;
  for (std::string line; std::getline(map, line) && lines < 1000000; ++lines) {
    std::istringstream fields(line);
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(fields),
                                          std::istream_iterator<std::string>()};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!is_address(tokens[i])) continue;
      // lld-link puts the name before the address and GNU ld after it, so the token before is
      // tried first.
      if (i > 0 && is_symbol(tokens[i - 1])) return tokens[i - 1];
      if (i + 1 < tokens.size() && is_symbol(tokens[i + 1])) return tokens[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace s3wake::image_check
