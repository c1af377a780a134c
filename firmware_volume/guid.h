// GUIDs as the tools print and take them: the registry form
// "A6455BC0-7B4F-428D-8207-575E30522C91", stored in the PI byte order.
#ifndef FIRMWARE_VOLUME_GUID_H_
#define FIRMWARE_VOLUME_GUID_H_

#include <optional>
#include <string>

#include "firmware_volume/pi_firmware_volume.h"

// EFI_GUID lives in the global namespace, as the PI declarations do.
bool operator==(const EFI_GUID &a, const EFI_GUID &b);
inline bool operator!=(const EFI_GUID &a, const EFI_GUID &b) { return !(a == b); }

namespace s3wake::fv {

std::string FormatGuid(const EFI_GUID &guid);
std::optional<EFI_GUID> ParseGuid(const std::string &text);

// The ones the tools act on.
constexpr EFI_GUID kFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID kFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
// GUID-defined section whose data is an LZMA stream in the "alone" layout.
constexpr EFI_GUID kLzmaCustomDecompressGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_GUID_H_
