#include "chipset_model/module_backend.h"

#include <array>
#include <utility>

namespace s3wake {

const char *EfiStatusName(std::uint64_t status) {
  if (status == 0) return "EFI_SUCCESS";
  // Errors carry the top bit of the native width: bit 31 on IA-32, bit 63
  // on the host build.
  std::uint64_t code = 0;
  // The 64-bit form is tested first; the next test, status >> 31 == 1, holds only when bit 31 is
  // the highest bit set. So 0x80000006 gives code 6, EFI_NOT_READY, while 0x180000006 passes
  // neither test and ends unnamed in the warning table.
  if (status >> 63 != 0) {
    code = status & ~(std::uint64_t{1} << 63);
  } else if (status >> 31 == 1) {
    code = status & 0x7FFFFFFFu;
  } else {
    static constexpr std::array<std::pair<std::uint64_t, const char *>, 4> kWarnings = {{
        {1, "EFI_WARN_UNKNOWN_GLYPH"}, {2, "EFI_WARN_DELETE_FAILURE"},
        {3, "EFI_WARN_WRITE_FAILURE"}, {4, "EFI_WARN_BUFFER_TOO_SMALL"}}};
    for (const auto &[value, name] : kWarnings) {
      if (value == status) return name;
    }
    return nullptr;
  }
  // The error codes of the UEFI specification's Appendix D, in order from 1.
  static constexpr std::array<const char *, 33> kErrors = {
      "EFI_LOAD_ERROR",       "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",  "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",     "EFI_WRITE_PROTECTED",   "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",       "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",    "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",        "EFI_TIMEOUT",
      "EFI_NOT_STARTED",      "EFI_ALREADY_STARTED",   "EFI_ABORTED",
      "EFI_ICMP_ERROR",       "EFI_TFTP_ERROR",        "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",     nullptr,                 nullptr,
      "EFI_END_OF_FILE",      "EFI_INVALID_LANGUAGE",  "EFI_COMPROMISED_DATA"};
  // Code 1 sits at index 0. The null entries for 29 and 30 hold their places so that 31 still
  // finds EFI_END_OF_FILE. An error bit with code 0, or a code above 33, has no name.
  if (code >= 1 && code <= kErrors.size()) return kErrors[code - 1];
  return nullptr;
}

const char *DispatchEndToken(DispatchEnd end) { return TokenOf(kDispatchEnds, end); }

}  // namespace s3wake
