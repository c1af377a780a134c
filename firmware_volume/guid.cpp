/*
 * Turns an EFI_GUID into its registry text form and back, and compares two of them. Both
 * directions treat the first three fields as integers and Data4 as bytes in order; lower-case
 * digits parse but print in upper case.
 */
#include "firmware_volume/guid.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace s3wake::fv {

std::string FormatGuid(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::optional<EFI_GUID> ParseGuid(const std::string &text) {
  // 8-4-4-4-12 hex digits.
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits plus 4 dashes make 36, so `at` stays inside the text in the loops below.
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  std::size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (!std::isxdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
      digits += text[at];
    }
    if (g < 4) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
  }
  // Offsets count digits with the dashes gone: Data4[7] comes from digits 30 and 31.
  auto hex = [&](std::size_t from, std::size_t count) {
    return std::stoull(digits.substr(from, count), nullptr, 16);
  };
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(hex(0, 8));
  guid.Data2 = static_cast<UINT16>(hex(8, 4));
  guid.Data3 = static_cast<UINT16>(hex(12, 4));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(hex(16 + 2 * static_cast<std::size_t>(i), 2));
  return guid;
}

}  // namespace s3wake::fv

bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
