// Files, temporary folders and small firmware volumes for the firmware
// volume tests.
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

inline Bytes ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder per test, removed after it.
inline std::filesystem::path TestFolder(const std::string &suite) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  const auto path = std::filesystem::temp_directory_path() /
                    (suite + "_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// The module's file wrapped in a small volume, as UEFIExtract reads it.
inline Bytes SmallVolumeWith(const Bytes &file, bool erase_polarity) {
  VolumeSpec spec;
  spec.Length = 0x2000;
  spec.ErasePolarity = erase_polarity;
  spec.Name = EFI_GUID{0x3B7D1A55, 0x21C4, 0x4E0F, {0x9A, 0x61, 0x0C, 0x5E, 0x7B, 0x12, 0x44, 0x90}};
  auto volume = MakeVolume(spec, {file});
  if (!volume) {
    ADD_FAILURE() << llvm::toString(volume.takeError());
    return {};
  }
  return *volume;
}

}  // namespace s3wake::fv::testing

#endif  // TESTS_FIRMWARE_VOLUME_FV_TEST_SUPPORT_H_
