// Files and small firmware volumes for the firmware volume tests.
#ifndef TESTS_FIRMWARE_VOLUME_FV_TEST_SUPPORT_H_
#define TESTS_FIRMWARE_VOLUME_FV_TEST_SUPPORT_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/peim_ffs.h"

namespace s3wake::fv::testing {

// Moves raw bytes between disk and memory and wraps one finished file in an 8 KiB volume. A path
// that cannot be opened reads as empty Bytes, so callers test for emptiness.
inline Bytes ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path &path, const Bytes &bytes) {
  // The temporary stream closes at the end of this statement, so the file can be read back
  // straight after.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// The module's file wrapped in a small volume, as UEFIExtract reads it.
inline Bytes SmallVolumeWith(const Bytes &file, bool erase_polarity) {
  VolumeLayout layout;
  layout.Length = 0x2000;
  // Must match the polarity the file was built with, since its State byte is stored inverted when
  // erased flash reads 1.
  layout.ErasePolarity = erase_polarity;
  layout.Name = EFI_GUID{0x3B7D1A55, 0x21C4, 0x4E0F, {0x9A, 0x61, 0x0C, 0x5E, 0x7B, 0x12, 0x44, 0x90}};
  auto volume = MakeVolume(layout, {file});
  if (!volume) {
    // Non-fatal, because ASSERT macros cannot be used in a function that returns a value; the
    // caller carries on with empty Bytes.
    ADD_FAILURE() << llvm::toString(volume.takeError());
    return {};
  }
  return *volume;
}

}  // namespace s3wake::fv::testing

#endif  // TESTS_FIRMWARE_VOLUME_FV_TEST_SUPPORT_H_
