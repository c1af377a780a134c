// What a user sees first of an image: its file, its code, where it is based
// and enters, and what names the entry. Read from the file only.
#ifndef SIMULATOR_IMAGE_SUMMARY_H_
#define SIMULATOR_IMAGE_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/pe_image.h"

namespace s3wake::sim {

struct ImageSummary {
  std::string Path;
  std::uint64_t FileBytes = 0;
  std::uint32_t CodeBytes = 0;
  std::uint32_t ImageBase = 0;
  std::uint32_t EntryRva = 0;
  std::uint16_t Subsystem = 0;
  // Where the entry is and what names it, as the image contract finds it.
  std::vector<std::string> Entry;

  std::uint32_t EntryAddress() const { return ImageBase + EntryRva; }
};

ImageSummary Summarize(const PeImage &image);
// The image at `path`, read and described, nothing run.
llvm::Expected<ImageSummary> DescribeImage(const std::string &path);

}  // namespace s3wake::sim

#endif  // SIMULATOR_IMAGE_SUMMARY_H_
