// The LZMA step of a GUID-defined section: an "alone" stream, a 13-byte
// header (properties byte, dictionary size, uncompressed size) and the raw
// LZMA data. The PEI decompressor sizes its output buffer from the header,
// so the writer always stores the real size, never the "unknown" marker.
#ifndef FIRMWARE_VOLUME_LZMA_STREAM_H_
#define FIRMWARE_VOLUME_LZMA_STREAM_H_

#include <cstdint>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

namespace s3wake::fv {

constexpr std::size_t kLzmaHeaderSize = 13;
// A header may claim up to 2^64 - 1 bytes; no firmware volume here comes
// near this, and a claim above it is refused before anything is allocated.
constexpr std::uint64_t kMaxDecompressedSize = 64ull << 20;

struct LzmaHeader {
  std::uint8_t Properties = 0;
  std::uint32_t DictionarySize = 0;
  std::uint64_t UncompressedSize = 0;
};

llvm::Expected<LzmaHeader> ReadLzmaHeader(llvm::ArrayRef<std::uint8_t> stream);

// Decodes a whole stream; it must produce exactly the size in its header,
// at most `max_size` bytes.
llvm::Expected<std::vector<std::uint8_t>> LzmaDecompress(llvm::ArrayRef<std::uint8_t> stream,
                                                         std::uint64_t max_size = kMaxDecompressedSize);

// Encodes `data` as an alone stream with its real size in the header and no
// end marker. `preset` is liblzma's 0 (fast) to 9.
llvm::Expected<std::vector<std::uint8_t>> LzmaCompress(llvm::ArrayRef<std::uint8_t> data, std::uint32_t preset = 6);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_LZMA_STREAM_H_
