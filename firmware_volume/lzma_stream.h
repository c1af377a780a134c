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

#include "support/malformed_input.h"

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

// Why a stream cannot be decoded, as a reason kind. The decoder sees only
// the stream's bytes: the reader puts the refusal where the stream sits, as
// the MalformedInput of its section.
class LzmaRefused : public llvm::ErrorInfo<LzmaRefused> {
 public:
  static char ID;
  explicit LzmaRefused(Why why) : why_(std::move(why)) {}
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }
  const Why &Because() const { return why_; }

 private:
  Why why_;
};

// The header, or LzmaRefused: shorter than 13 bytes, a properties byte
// past lc 8, lp 4, pb 4.
llvm::Expected<LzmaHeader> ReadLzmaHeader(llvm::ArrayRef<std::uint8_t> stream);

// Decodes a whole stream; it must produce exactly the size in its header,
// at most `max_size` bytes. Every refusal is LzmaRefused.
llvm::Expected<std::vector<std::uint8_t>> LzmaDecompress(llvm::ArrayRef<std::uint8_t> stream,
                                                         std::uint64_t max_size = kMaxDecompressedSize);

// Encodes `data` as an alone stream with its real size in the header and no
// end marker. `preset` is liblzma's 0 (fast) to 9; an error only for a
// preset liblzma lacks, or liblzma failing (out of memory).
llvm::Expected<std::vector<std::uint8_t>> LzmaCompress(llvm::ArrayRef<std::uint8_t> data, std::uint32_t preset = 6);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_LZMA_STREAM_H_
