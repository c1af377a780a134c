// An IA-32 PE32 image read with LLVM's COFF reader, laid out as the loader
// would place it, with the instruction boundaries of its code section.
#ifndef EMULATOR_PE_IMAGE_H_
#define EMULATOR_PE_IMAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>

namespace s3wake {

struct PeImage {
  std::string Path;
  std::uint32_t ImageBase = 0;
  std::uint32_t EntryRva = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint64_t FileBytes = 0;
  std::uint16_t Subsystem = 0;
  std::uint32_t CodeRva = 0;   // the code section
  std::uint32_t CodeSize = 0;  // its virtual size: the code bytes
  std::vector<std::uint8_t> Memory;  // SizeOfImage bytes: headers and sections in place
  // RVAs of every instruction in the code section, by a linear sweep that
  // skips the int3 padding between functions.
  std::vector<std::uint32_t> InstructionRvas;
};

// Reads and lays out `path`; on failure returns null and a one-line reason
// in *error ("not a PE/COFF file", "not an IA-32 PE32 image", ...).
std::unique_ptr<PeImage> LoadPeImage(const std::string &path, std::string *error);
// The same for bytes already in memory; `name` stands for the path in
// messages. Nothing is read outside `bytes`.
std::unique_ptr<PeImage> ReadPeImage(const std::string &name, llvm::ArrayRef<std::uint8_t> bytes,
                                     std::string *error);

// One line of disassembly at `rva` (AT&T syntax), for reports.
std::string DisassembleAt(const PeImage &image, std::uint32_t rva);
// The same, with branch targets shown for the image loaded at `address`.
std::string DisassembleAt(const PeImage &image, std::uint32_t rva, std::uint64_t address);

}  // namespace s3wake

#endif  // EMULATOR_PE_IMAGE_H_
