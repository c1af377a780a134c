// A file that says something about itself that cannot be true: the
// structure or field that lies, where it sits in the input, and why it
// cannot be. Every reader of user files (PE images, firmware volumes and
// files) refuses with this one type (a reader may add what it alone knows,
// as the PE reader adds the part of the image, pe::MalformedPe), so that a
// tool prints one line for any of them.
//
// The why is a kind and the numbers it names, not a sentence: a caller or a
// test tells two refusals apart by Kind(), and the words for every kind sit
// in one table (ReasonWords). The table lives here, beside the kinds, rather
// than with the printers, because readers below the printers (the volume
// tree, the image check) keep the sentence as their finding's text.
#ifndef SUPPORT_MALFORMED_INPUT_H_
#define SUPPORT_MALFORMED_INPUT_H_

#include <cstdint>
#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

// One kind per sentence. Which numbers of a Why each kind names is said by
// its words, in ReasonWords.
enum class MalformedReason : std::uint8_t {
  // PE headers.
  kNotDosMagic,                 // e_magic Found
  kShorterThanDosHeader,        // the file's Available bytes
  kPeHeadersPastEnd,            // e_lfanew Found; the file's Available bytes
  kNotPeSignature,              // Found
  kNoSections,
  kTooManySections,             // Found, above Bound
  kBelowAnyOptionalHeader,      // Found, below Bound
  kOptionalHeaderPastEnd,       // size Found of the header At; Available
  kNotOptionalHeaderMagic,      // Found
  kBelowOptionalHeader,         // Found, below the Bound of its Pe32Plus kind
  kTooManyDirectories,          // Found, above Bound
  kDirectoriesNotInHeader,      // Found, where Length holds Count; Bound fixed
  kOptionalHeaderSize,          // Found, not Bound, for Count directories
  kSectionTablePastEnd,         // Count headers, Length bytes; Available
  kPastEndOfFile,               // Found; Available
  kSectionTablePastHeaders,     // Count headers end at End, past Bound
  kNotPowerOfTwo,               // Found
  kAboveSectionAlignment,       // Found, above Bound
  kAlignmentsDisagree,          // Found, not Bound
  kNotFileAligned,              // Found, not a multiple of Bound
  kNoImageSize,
  kPastSizeOfImage,             // Found, past Bound
  kAboveSizeOfImage,            // Found, above Bound
  kImagePastAddressSpace,       // base Found with Length bytes, Pe32Plus
  kSectionDataPastEnd,          // Found; Available
  kSectionRawDataPastEnd,       // Found bytes from At; Available
  kHeadersPastSectionData,      // Found, past section Index's data At
  kInsideHeaders,               // Found, below Bound
  kSectionsOverlap,             // Found, before section Index's End
  kAtOrPastSizeOfImage,         // Found, Bound
  kSectionPastSizeOfImage,      // Length Found from At ends at End, past Bound
  kDirectoryAtOrPastEndOfFile,  // Found, Bound
  kDirectoryAtOrPastSizeOfImage,
  kDirectoryPastEndOfFile,      // Length Found from At, past Bound
  kDirectoryPastSizeOfImage,
  kDirectoryNotInOneSection,    // Found, Length bytes
  kRelocationBlockHeaderShort,  // Available bytes left
  kRelocationBlockSize,         // Found; Available bytes left
  kRelocationPastSizeOfImage,   // type Found at At, Length bytes, past Bound
  kHighAdjLast,
  kSymbolTablePastEnd,          // Found, Count symbols of Length bytes; Available
  kStringTablePastEnd,          // Found bytes; Available

  // Firmware volumes, files and sections.
  kLzmaTooLarge,                // Found bytes claimed, Bound
  kLzmaHeaderShort,             // Available bytes of the stream
  kLzmaBadProperties,           // the properties byte Found
  kLzmaSizeUnknown,
  kLzmaAboveBound,              // the uncompressed size Found, above Bound
  kLzmaPropertiesNotDecodable,  // the properties byte Found
  kLzmaDataShort,               // the header's Bound bytes
  kLzmaCorrupt,
  kLzmaDecoderFailed,           // liblzma's return code Found
  kLzmaDataPastSize,
  kLzmaDataEndsEarly,           // Found bytes decoded of the header's Bound
  kCompressionSectionShort,     // Found bytes
  kSectionsTooDeep,             // Bound
  kSectionHeaderShort,          // Available bytes left
  kSizeBelowHeader,             // Found
  kSizePastContainer,           // Found; Available bytes left
  kSizePastVolume,              // Found; Available bytes left
  kSectionTooSmall,
  kDataOffsetOutside,           // Found, the section's Length
  kBadHeaderChecksum,
  kBadDataChecksum,
  kUnsummedChecksum,            // Found
  kVolumesTooDeep,              // Bound
  kNoVolumeSignature,
  kLengthPastContainer,         // Found; Available bytes left
  kHeaderLengthOutOfRange,      // Found
  kRevision,                    // Found, not Bound
  kBlockMapNoEnd,
  kBlockMapAboveVolume,         // the volume's Bound bytes
  kBlockMapNotVolume,           // Found bytes, the volume's Bound
  kExtendedHeaderSize,          // Found
  kFreeSpaceNotErased,          // At holds Found, not Bound
  kSpanPastEnd,                 // Length bytes; Available
  kBytesAfterFile,              // Found bytes after the file's Length
  kNoErasePolarity,
  kEmptyFile,
};

// Why an input cannot be what it says: the kind, and the numbers and names
// its words take. Built at the refusal, e.g.
//   Why(MalformedReason::kNotPowerOfTwo).WithFound(alignment)
struct Why {
  explicit Why(MalformedReason kind) : Kind(kind) {}

  MalformedReason Kind;
  std::uint64_t Found = 0;      // the value the input holds
  std::uint64_t Bound = 0;      // the limit it breaks, or the value it should be
  std::uint64_t At = 0;         // an offset or RVA the reason names besides
  std::uint64_t End = 0;        // where something ends
  std::uint64_t Length = 0;     // bytes of the thing in question
  std::uint64_t Count = 0;      // how many (headers, directories, symbols)
  std::uint64_t Index = 0;      // a section's number, from 1
  std::uint64_t Available = 0;  // bytes in the file, or left in the container
  bool Pe32Plus = false;        // the optional header is PE32+, not PE32
  std::string File;             // the firmware file (its GUID) the reason is about, if named

  Why &WithFound(std::uint64_t v) { return Found = v, *this; }
  Why &WithBound(std::uint64_t v) { return Bound = v, *this; }
  Why &WithAt(std::uint64_t v) { return At = v, *this; }
  Why &WithEnd(std::uint64_t v) { return End = v, *this; }
  Why &WithLength(std::uint64_t v) { return Length = v, *this; }
  Why &WithCount(std::uint64_t v) { return Count = v, *this; }
  Why &WithIndex(std::uint64_t v) { return Index = v, *this; }
  Why &WithAvailable(std::uint64_t v) { return Available = v, *this; }
  Why &WithPe32Plus(bool v) { return Pe32Plus = v, *this; }
  Why &WithFile(std::string v) { return File = std::move(v), *this; }
};

// The sentence for a reason: the one table of the words of every kind.
std::string ReasonWords(const Why &why);

class MalformedInput : public llvm::ErrorInfo<MalformedInput> {
 public:
  static char ID;
  MalformedInput(std::string input, std::string structure, std::uint64_t offset, Why why)
      : input_(std::move(input)), structure_(std::move(structure)), offset_(offset), why_(std::move(why)) {}

  // "INPUT: STRUCTURE at 0xOFFSET: REASON", one line.
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

  const std::string &Input() const { return input_; }
  const std::string &Structure() const { return structure_; }
  std::uint64_t Offset() const { return offset_; }
  MalformedReason Kind() const { return why_.Kind; }
  const Why &Because() const { return why_; }
  // The reason in words, as the one line prints it.
  std::string Reason() const { return ReasonWords(why_); }

 private:
  std::string input_;
  std::string structure_;
  std::uint64_t offset_;
  Why why_;
};

}  // namespace s3wake

#endif  // SUPPORT_MALFORMED_INPUT_H_
