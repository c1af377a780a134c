/*
 * Makes changed copies of a parsed image and never touches the PeFile it is given. SetImageBase
 * and Rebase copy the bytes, edit them and end in WithBase, which writes the base, renews the
 * checksum and parses the result again. The range checks lean on what the parser has already
 * proved, such as a section alignment and a SizeOfImage that are not zero.
 */
#include "pe/pe_edits.h"

#include <algorithm>

#include <fmt/format.h>
#include <llvm/Support/Endian.h>

#include "support/error.h"

namespace s3wake::pe {
namespace {

namespace COFF = llvm::COFF;
namespace endian = llvm::support::endian;

// The new bytes with ImageBase and CheckSum written, read back.
llvm::Expected<PeFile> WithBase(const PeFile &file, std::vector<std::uint8_t> bytes, std::uint64_t base) {
  // The base goes in before the checksum is computed, since the sum covers it. The old header's
  // offsets still fit, because no edit here moves a field.
  std::uint8_t *field = bytes.data() + file.OffsetOf(Field::kImageBase);
  if (file.Header().Pe32Plus()) {
    endian::write64le(field, base);
  } else {
    endian::write32le(field, static_cast<std::uint32_t>(base));
  }
  if (file.Header().CheckSum != 0) {
    const std::uint64_t at = file.OffsetOf(Field::kCheckSum);
    endian::write32le(bytes.data() + at, CheckSum(bytes, at));
  }
  return ParsePeFile(bytes, file.Name());
}

}  // namespace

llvm::Expected<PeFile> SetImageBase(const PeFile &file, std::uint64_t base) {
  const Headers &h = file.Header();
  if (base % h.SectionAlignment != 0) {
    return BadInput(fmt::format("{}: base 0x{:08X} is not a multiple of its section alignment 0x{:X}", file.Name(), base,
                            h.SectionAlignment));
  }
  const std::uint64_t top = h.Pe32Plus() ? UINT64_MAX : UINT32_MAX;
  // Compares the address of the last byte, so an image may end exactly at the top: a PE32 base of
  // 0xFFFFF000 with 0x1000 bytes leaves 0xFFF and passes, and one byte more is refused. Testing
  // base > top first keeps the subtraction from wrapping.
  if (base > top || top - base < h.SizeOfImage - 1) {
    return BadInput(fmt::format("{}: at 0x{:08X} its 0x{:X} bytes run past {}", file.Name(), base, h.SizeOfImage,
                            h.Pe32Plus() ? "the top of 64-bit memory" : "4 GiB"));
  }
  return WithBase(file, std::vector<std::uint8_t>(file.Bytes().begin(), file.Bytes().end()), base);
}

llvm::Expected<PeFile> Rebase(const PeFile &file, std::uint64_t base) {
  // Refused here, before any relocation is applied, as SetImageBase would.
  if (auto checked = SetImageBase(file, base); !checked) return checked.takeError();
  // Moving from 0xFFFC0000 down to 0x00800000 gives 0x00840000 in the low 32 bits, and a pointer
  // 0xFFFC0200 plus that wraps to 0x00800200, as wanted.
  const std::uint64_t delta = base - file.Header().ImageBase;  // modulo 2^64, as the loader adds it
  std::vector<std::uint8_t> bytes(file.Bytes().begin(), file.Bytes().end());
  for (const BaseRelocation &r : file.Relocations()) {
    const std::uint32_t width = r.Type == COFF::IMAGE_REL_BASED_HIGHLOW ? 4 : r.Type == COFF::IMAGE_REL_BASED_DIR64 ? 8 : 0;
    // The parser accepts more kinds than are applied here, and it has already dropped the padding
    // entries.
    if (width == 0) {
      return BadInput(fmt::format("{}: base relocation of type {} at RVA 0x{:X}: not one this tool applies (HIGHLOW, "
                              "DIR64)",
                              file.Name(), r.Type, r.Rva));
    }
    const auto at = file.FileOffsetOf(r.Rva, width);
    if (!at) {
      return BadInput(fmt::format("{}: base relocation at RVA 0x{:X} is not in a section's file data", file.Name(), r.Rva));
    }
    std::uint8_t *target = bytes.data() + *at;
    if (width == 4) {
      endian::write32le(target, endian::read32le(target) + static_cast<std::uint32_t>(delta));
    } else {
      endian::write64le(target, endian::read64le(target) + delta);
    }
  }
  return WithBase(file, std::move(bytes), base);
}

llvm::Expected<std::vector<std::uint8_t>> MemoryImage(const PeFile &file, std::uint64_t limit) {
  const Headers &h = file.Header();
  // The size comes from the file, so it is held to the limit before memory is allocated for it.
  if (h.SizeOfImage > limit) {
    return BadInput(fmt::format("{}: SizeOfImage 0x{:X} is more than the 0x{:X} bytes laid out here", file.Name(),
                            h.SizeOfImage, limit));
  }
  // The reader has put the headers and every section's data inside SizeOfImage.
  std::vector<std::uint8_t> memory(h.SizeOfImage, 0);
  const llvm::ArrayRef<std::uint8_t> headers = file.Bytes().take_front(h.SizeOfHeaders);
  std::copy(headers.begin(), headers.end(), memory.begin());
  for (const Section &s : file.Sections()) {
    const llvm::ArrayRef<std::uint8_t> data = file.Contents(s);
    std::copy(data.begin(), data.end(), memory.begin() + s.VirtualAddress);
  }
  return memory;
}

std::uint32_t CheckSum(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t checksum_offset) {
  std::uint32_t sum = 0;
  // An odd last byte is summed as a word with a zero high byte. The carry is folded at once:
  // 0xFFFF plus 0x0002 is 0x10001, which folds to 0x0002.
  for (std::uint64_t i = 0; i < bytes.size(); i += 2) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    const std::uint32_t word = bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<std::uint32_t>(bytes.size());
}

}  // namespace s3wake::pe
