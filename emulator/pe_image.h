// An IA-32 PE32 image laid out in memory as a loader places it to run in
// place, with the instruction boundaries of its code section.
#ifndef EMULATOR_PE_IMAGE_H_
#define EMULATOR_PE_IMAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "pe/pe_file.h"

namespace s3wake {

struct PeImage {
  pe::PeFile File;                   // as read
  std::vector<std::uint8_t> Memory;  // SizeOfImage bytes: headers and sections in place
  std::uint32_t CodeRva = 0;         // the first code section
  std::uint32_t CodeSize = 0;        // its size in memory: the code bytes
  // RVAs of every instruction in the code section, by a linear sweep that
  // skips the int3 padding between functions.
  std::vector<std::uint32_t> InstructionRvas;

  const std::string &Path() const { return File.Name(); }
  // An IA-32 image: the header's values fit 32 bits.
  std::uint32_t ImageBase() const { return static_cast<std::uint32_t>(File.Header().ImageBase); }
  std::uint32_t EntryRva() const { return File.Header().AddressOfEntryPoint; }
  std::uint32_t SizeOfImage() const { return File.Header().SizeOfImage; }
};

// The image the emulator runs, from a file the reader took: IA-32 PE32,
// with a code section, at most 16 MiB in memory. Anything else is an error
// that says which ("not an IA-32 PE32 image", "no code section", ...).
llvm::Expected<std::unique_ptr<PeImage>> MakePeImage(pe::PeFile file);
// The same from the file at `path`.
llvm::Expected<std::unique_ptr<PeImage>> LoadPeImage(const std::string &path);

// One line of disassembly at `rva` (AT&T syntax), for reports.
std::string DisassembleAt(const PeImage &image, std::uint32_t rva);
// The same, with branch targets shown for the image loaded at `address`.
std::string DisassembleAt(const PeImage &image, std::uint32_t rva, std::uint64_t address);

}  // namespace s3wake

#endif  // EMULATOR_PE_IMAGE_H_
