// Edits of a PE image: each acts on a PeFile and gives a new one, read back
// through ParsePeFile; and the image laid out in memory as a loader lays it
// out to run it in place.
#ifndef PE_PE_EDITS_H_
#define PE_PE_EDITS_H_

#include <cstdint>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "pe/pe_file.h"

namespace s3wake::pe {

// `file` with `base` as its ImageBase, and its CheckSum computed again when
// the linker kept one (GNU ld does; lld-link leaves it 0). Refused when the
// base is not a multiple of the section alignment or the image would run
// past the top of its address space.
llvm::Expected<PeFile> SetImageBase(const PeFile &file, std::uint64_t base);

// `file` moved to `base` as a loader moves it: every base relocation
// applied to the bytes it fixes up, then SetImageBase. HIGHLOW and DIR64,
// what IA-32 and x64 images carry, are applied; any other kind, or one
// outside a section's file data, is refused.
llvm::Expected<PeFile> Rebase(const PeFile &file, std::uint64_t base);

// The image as a loader lays it out to run in place: SizeOfImage bytes, the
// headers, then each section's file data at its RVA, zeros elsewhere.
// Refused above `limit` bytes.
llvm::Expected<std::vector<std::uint8_t>> MemoryImage(const PeFile &file, std::uint64_t limit);

// The optional header's CheckSum of `bytes` as linkers compute it: 16-bit
// words summed with the carry folded back, the field at `checksum_offset`
// left out, then the file's length added.
std::uint32_t CheckSum(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t checksum_offset);

}  // namespace s3wake::pe

#endif  // PE_PE_EDITS_H_
