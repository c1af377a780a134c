#include "emulator/pe_image.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

namespace s3wake {
namespace {

constexpr const char *kTriple = "i686-pc-windows-msvc";

// LLVM's MC layer for IA-32, set up once per process.
class Ia32Disassembler {
 public:
  static Ia32Disassembler &Get() {
    static Ia32Disassembler instance;
    return instance;
  }

  // Length of the instruction at `bytes`, 0 when it does not decode.
  std::uint64_t Decode(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t address,
                       llvm::MCInst *inst) const {
    std::uint64_t size = 0;
    if (disassembler_->getInstruction(*inst, size, bytes, address, llvm::nulls()) !=
        llvm::MCDisassembler::Success) {
      return 0;
    }
    return size;
  }

  std::string Print(const llvm::MCInst &inst, std::uint64_t address) const {
    std::string text;
    llvm::raw_string_ostream os(text);
    printer_->printInst(&inst, address, "", *subtarget_, os);
    os.flush();
    text.erase(0, text.find_first_not_of(" \t"));
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
  }

 private:
  Ia32Disassembler() {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    std::string error;
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(kTriple, error);
    registers_.reset(target->createMCRegInfo(kTriple));
    asm_info_.reset(target->createMCAsmInfo(*registers_, kTriple, options_));
    subtarget_.reset(target->createMCSubtargetInfo(kTriple, "i686", ""));
    instructions_.reset(target->createMCInstrInfo());
    context_ = std::make_unique<llvm::MCContext>(llvm::Triple(kTriple), asm_info_.get(),
                                                 registers_.get(), subtarget_.get());
    disassembler_.reset(target->createMCDisassembler(*subtarget_, *context_));
    printer_.reset(target->createMCInstPrinter(llvm::Triple(kTriple), 0, *asm_info_,
                                               *instructions_, *registers_));
  }

  llvm::MCTargetOptions options_;
  std::unique_ptr<llvm::MCRegisterInfo> registers_;
  std::unique_ptr<llvm::MCAsmInfo> asm_info_;
  std::unique_ptr<llvm::MCSubtargetInfo> subtarget_;
  std::unique_ptr<llvm::MCInstrInfo> instructions_;
  std::unique_ptr<llvm::MCContext> context_;
  std::unique_ptr<llvm::MCDisassembler> disassembler_;
  std::unique_ptr<llvm::MCInstPrinter> printer_;
};

std::unique_ptr<PeImage> Fail(std::string *error, std::string reason) {
  if (error != nullptr) *error = std::move(reason);
  return nullptr;
}

}  // namespace

std::unique_ptr<PeImage> LoadPeImage(const std::string &path, std::string *error) {
  auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  if (!buffer) return Fail(error, fmt::format("{}: {}", path, buffer.getError().message()));
  return ReadPeImage(path, llvm::ArrayRef<std::uint8_t>(
                               reinterpret_cast<const std::uint8_t *>((*buffer)->getBufferStart()),
                               (*buffer)->getBufferSize()),
                     error);
}

std::unique_ptr<PeImage> ReadPeImage(const std::string &name, llvm::ArrayRef<std::uint8_t> bytes,
                                     std::string *error) {
  const std::string &path = name;
  const llvm::MemoryBufferRef ref(
      llvm::StringRef(reinterpret_cast<const char *>(bytes.data()), bytes.size()), name);
  // LLVM's reader checks that each header it reads lies in the file, and
  // says which did not.
  auto binary = llvm::object::ObjectFile::createObjectFile(ref);
  if (!binary) {
    return Fail(error, fmt::format("{}: not a PE/COFF image: {}", path, llvm::toString(binary.takeError())));
  }
  const auto *coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(binary->get());
  if (coff == nullptr || coff->getDOSHeader() == nullptr) {
    return Fail(error, fmt::format("{}: not a PE/COFF image", path));
  }
  const llvm::object::pe32_header *pe = coff->getPE32Header();
  if (coff->getMachine() != llvm::COFF::IMAGE_FILE_MACHINE_I386 || pe == nullptr) {
    return Fail(error, fmt::format("{}: not an IA-32 PE32 image (machine {:#06x}{})", path,
                                   coff->getMachine(), pe == nullptr ? ", PE32+" : ""));
  }
  // Keep the layout within what a 32-bit flash window can hold, and sane.
  if (pe->SizeOfImage == 0 || pe->SizeOfImage > (16u << 20) ||
      std::uint64_t{pe->ImageBase} + pe->SizeOfImage > (std::uint64_t{1} << 32) ||
      pe->AddressOfEntryPoint >= pe->SizeOfImage || pe->SizeOfHeaders > pe->SizeOfImage) {
    return Fail(error, fmt::format("{}: image layout out of range (SizeOfImage {:#x}, entry RVA "
                                   "{:#x}, SizeOfHeaders {:#x}, base {:#010x})",
                                   path, pe->SizeOfImage, pe->AddressOfEntryPoint,
                                   pe->SizeOfHeaders, pe->ImageBase));
  }
  if (pe->SizeOfHeaders > bytes.size()) {
    return Fail(error, fmt::format("{}: SizeOfHeaders {:#x} runs past the end of the file ({:#x} bytes)",
                                   path, pe->SizeOfHeaders, bytes.size()));
  }

  auto image = std::make_unique<PeImage>();
  image->Path = path;
  image->ImageBase = pe->ImageBase;
  image->EntryRva = pe->AddressOfEntryPoint;
  image->SizeOfImage = pe->SizeOfImage;
  image->FileBytes = bytes.size();
  image->Subsystem = pe->Subsystem;
  image->Memory.assign(pe->SizeOfImage, 0);
  std::copy(bytes.begin(), bytes.begin() + pe->SizeOfHeaders, image->Memory.begin());

  bool have_code = false;
  std::uint32_t code_in_file = 0;
  for (const llvm::object::SectionRef &section : coff->sections()) {
    const llvm::object::coff_section *header = coff->getCOFFSection(section);
    llvm::ArrayRef<std::uint8_t> contents;
    if (llvm::Error e = coff->getSectionContents(header, contents)) {
      // Numbered from 1, as the COFF symbol table numbers sections.
      return Fail(error, fmt::format("{}: section header {}: raw data at file offset {:#x}, {:#x} "
                                     "bytes, lies outside the file ({:#x} bytes): {}",
                                     path, section.getIndex() + 1, std::uint32_t{header->PointerToRawData},
                                     std::uint32_t{header->SizeOfRawData}, bytes.size(),
                                     llvm::toString(std::move(e))));
    }
    const std::uint64_t end = std::uint64_t{header->VirtualAddress} +
                              std::max<std::uint64_t>(header->VirtualSize, contents.size());
    if (end > pe->SizeOfImage) {
      return Fail(error, fmt::format("{}: section header {}: RVA {:#x} + {:#x} bytes lies outside "
                                     "the image (SizeOfImage {:#x})",
                                     path, section.getIndex() + 1, std::uint32_t{header->VirtualAddress},
                                     std::max<std::uint64_t>(header->VirtualSize, contents.size()),
                                     std::uint32_t{pe->SizeOfImage}));
    }
    const std::size_t copy = std::min<std::size_t>(contents.size(), header->VirtualSize);
    std::copy(contents.begin(), contents.begin() + static_cast<long>(copy),
              image->Memory.begin() + header->VirtualAddress);
    if (!have_code && (header->Characteristics & llvm::COFF::IMAGE_SCN_CNT_CODE)) {
      have_code = true;
      image->CodeRva = header->VirtualAddress;
      image->CodeSize = header->VirtualSize;
      // Only bytes the file holds are swept: a section that claims more in
      // memory than in the file is zeros there, not code.
      code_in_file = static_cast<std::uint32_t>(copy);
    }
  }
  if (!have_code) return Fail(error, fmt::format("{}: no code section", path));

  // Linear sweep: compiled code has no data in its code section here.
  // Linkers pad after a function's last ret or jmp with int3 (lld) or nop
  // (GNU ld); no path executes that padding, so it is not counted.
  const Ia32Disassembler &disassembler = Ia32Disassembler::Get();
  std::uint32_t rva = image->CodeRva;
  const std::uint32_t end = image->CodeRva + code_in_file;
  bool after_jump = false;
  while (rva < end) {
    const std::uint8_t opcode = image->Memory[rva];
    if (opcode == 0xCC || (after_jump && opcode == 0x90)) {
      ++rva;
      continue;
    }
    after_jump = opcode == 0xC3 || opcode == 0xC2 || opcode == 0xE9 || opcode == 0xEB;
    llvm::MCInst inst;
    const std::uint64_t size = disassembler.Decode(
        llvm::ArrayRef<std::uint8_t>(image->Memory.data() + rva, end - rva),
        std::uint64_t{image->ImageBase} + rva, &inst);
    image->InstructionRvas.push_back(rva);
    rva += size == 0 ? 1 : static_cast<std::uint32_t>(size);
  }
  return image;
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva) {
  return DisassembleAt(image, rva, std::uint64_t{image.ImageBase} + rva);
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva, std::uint64_t address) {
  if (rva >= image.Memory.size()) return "(outside the image)";
  const Ia32Disassembler &disassembler = Ia32Disassembler::Get();
  llvm::MCInst inst;
  if (disassembler.Decode(llvm::ArrayRef<std::uint8_t>(image.Memory.data() + rva,
                                                       image.Memory.size() - rva),
                          address, &inst) == 0) {
    return "(bad)";
  }
  return disassembler.Print(inst, address);
}

}  // namespace s3wake
