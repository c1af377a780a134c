// What a user sees first of an image: its file, its code, where it is based
// and enters, and what names the entry. Read from the file only.
#ifndef SIMULATOR_IMAGE_SUMMARY_H_
#define SIMULATOR_IMAGE_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/pe_image.h"

namespace s3wake::simulator {

struct ImageSummary {
  std::string Path;
  std::uint64_t FileBytes = 0;
  std::uint32_t CodeBytes = 0;
  std::uint32_t ImageBase = 0;
  std::uint32_t EntryRva = 0;
  std::uint16_t Subsystem = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t TimeDateStamp = 0;
  // The code section whose file data holds the entry; none when no
  // section does.
  std::optional<std::string> EntrySection;
  // What the file's own symbol table names the entry; none without one.
  std::optional<std::string> EntrySymbol;
  // What the reader took but found out of the ordinary.
  std::vector<pe::Note> Notes;

  std::uint32_t EntryAddress() const { return ImageBase + EntryRva; }
};

ImageSummary Summarize(const PeImage &image);
// The image at `path`, read and described, nothing run.
llvm::Expected<ImageSummary> DescribeImage(const std::string &path);

}  // namespace s3wake::simulator

#endif  // SIMULATOR_IMAGE_SUMMARY_H_
