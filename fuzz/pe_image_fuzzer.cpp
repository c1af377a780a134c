// The PE intake that `info`, `place`, the emulator and the contract check
// share: any bytes, taken as an image file. It either refuses them with one
// line or lays out an image whose every offset lies inside what it holds.
#include <algorithm>
#include <cstdint>
#include <string>

#include "emulator/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string error;
  const auto image = s3wake::ReadPeImage("input", llvm::ArrayRef<std::uint8_t>(data, size), &error);
  if (!image) {
    // Refused: with a reason, on one line.
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (!error.empty()) __builtin_trap();
  if (image->Memory.size() != image->SizeOfImage) __builtin_trap();
  if (image->EntryRva >= image->SizeOfImage) __builtin_trap();
  if (std::uint64_t{image->CodeRva} + image->CodeSize > image->SizeOfImage) __builtin_trap();
  const auto &rvas = image->InstructionRvas;
  if (!std::is_sorted(rvas.begin(), rvas.end())) __builtin_trap();
  for (const std::uint32_t rva : rvas) {
    if (rva < image->CodeRva || rva >= image->CodeRva + image->CodeSize) __builtin_trap();
  }
  // What a fault report prints: the instruction at the entry, and past the end.
  (void)s3wake::DisassembleAt(*image, image->EntryRva);
  (void)s3wake::DisassembleAt(*image, image->SizeOfImage);
  if (!rvas.empty()) (void)s3wake::DisassembleAt(*image, rvas.back());
  return 0;
}
