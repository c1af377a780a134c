/*
 * Turns a refusal's kind and numbers into the sentence a user reads. ReasonWords picks the
 * sentence through Words and puts the firmware file in front when one is named; log adds the
 * input, the structure and the offset. No number is checked or computed here: a sentence prints
 * what the refusing reader stored, and a number left unset prints as 0. A new kind therefore needs
 * its case in Words and a reader that fills the fields this case names.
 */
#include "support/malformed_input.h"

#include "support/error.h"

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

namespace s3wake {
namespace {

// "1 section header", "4 section headers".
std::string Counted(std::uint64_t n, const char *what) { return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"); }

// Finishes a sentence whose verb the caller supplies, such as "runs" or "starts": 512 gives "past
// the end of the file (0x200 bytes)".
std::string PastTheEnd(std::uint64_t size) { return fmt::format("past the end of the file (0x{:X} bytes)", size); }

// The flag is false until WithPe32Plus sets it, so a refusal that leaves it out is worded as PE32.
const char *OptionalKind(const Why &w) { return w.Pe32Plus ? "PE32+" : "PE32"; }

// No default: a kind without words does not compile.
std::string Words(const Why &w) {
  using R = MalformedReason;
  switch (w.Kind) {
    // The bytes 4D 5A read as a little-endian 16-bit number give 0x5A4D, so Found has to be read
    // in that order too.
    case R::kNotDosMagic: return fmt::format("0x{:04X}, not 0x5A4D (\"MZ\"): not a PE image", w.Found);
    case R::kShorterThanDosHeader:
      return fmt::format("the file is {} bytes, shorter than a DOS header (64 bytes): not a PE image", w.Available);
    case R::kPeHeadersPastEnd:
      // The 24 bytes are the 4-byte signature and the 20-byte file header; Found is the offset
      // where they start.
      return fmt::format("0x{:X}: the PE signature and COFF file header there (24 bytes) run {}", w.Found,
                         PastTheEnd(w.Available));
    // The doubled backslashes print each \0 as two visible characters; single ones would put NUL
    // bytes in the literal.
    case R::kNotPeSignature: return fmt::format("0x{:08X}, not 0x00004550 (\"PE\\0\\0\")", w.Found);
    case R::kNoSections: return "0: an image has at least one section";
    case R::kTooManySections: return fmt::format("{}: more than the {} sections a PE loader takes", w.Found, w.Bound);
    case R::kBelowAnyOptionalHeader:
      // The words say PE32 whatever Pe32Plus holds, so Bound has to be the PE32 size, 96 bytes or
      // 0x60.
      return fmt::format(
          "0x{:X}: smaller than any optional header (a PE32 one without data directories is 0x{:X} bytes)", w.Found,
          w.Bound);
    case R::kOptionalHeaderPastEnd:
      return fmt::format("0x{:X}: the optional header at 0x{:X} runs {}", w.Found, w.At, PastTheEnd(w.Available));
    case R::kNotOptionalHeaderMagic: return fmt::format("0x{:04X}, neither 0x010B (PE32) nor 0x020B (PE32+)", w.Found);
    case R::kBelowOptionalHeader:
      return fmt::format("0x{:X}: smaller than a {} optional header without data directories (0x{:X} bytes)", w.Found,
                         OptionalKind(w), w.Bound);
    case R::kTooManyDirectories:
      return fmt::format("{}: more than the {} data directories a PE loader reads", w.Found, w.Bound);
    case R::kDirectoriesNotInHeader:
      // Count is how many directories fit, worked out before the Why gets here. For PE32, 0xD0
      // less the fixed 0x60 leaves 0x70 bytes, which hold 14, so a Found of 16 does not fit.
      return fmt::format("{}, but SizeOfOptionalHeader 0x{:X} holds {} (a {} optional header is 0x{:X} bytes and 8 "
                         "per directory)",
                         w.Found, w.Length, w.Count, OptionalKind(w), w.Bound);
    case R::kOptionalHeaderSize:
      // Bound is the fixed part plus 8 bytes per directory: PE32+ with 16 directories takes 0x70 +
      // 0x80 = 0xF0.
      return fmt::format("0x{:X}, not 0x{:X}: a {} optional header with {} data directories", w.Found, w.Bound,
                         OptionalKind(w), w.Count);
    case R::kSectionTablePastEnd:
      // A section header takes 40 bytes, so a Count of 4 goes with a Length of 0xA0.
      return fmt::format("the table of {} (0x{:X} bytes) runs {}", Counted(w.Count, "section header"), w.Length,
                         PastTheEnd(w.Available));
    case R::kPastEndOfFile: return fmt::format("0x{:X}, {}", w.Found, PastTheEnd(w.Available));
    case R::kSectionTablePastHeaders:
      return fmt::format("the table of {} ends at 0x{:X}, past SizeOfHeaders 0x{:X}",
                         Counted(w.Count, "section header"), w.End, w.Bound);
    case R::kNotPowerOfTwo: return fmt::format("0x{:X}: not a power of two", w.Found);
    case R::kAboveSectionAlignment: return fmt::format("0x{:X}, above SectionAlignment 0x{:X}", w.Found, w.Bound);
    case R::kAlignmentsDisagree:
      return fmt::format("0x{:X}, not SectionAlignment 0x{:X}: below a page the two must agree", w.Found, w.Bound);
    case R::kNotFileAligned: return fmt::format("0x{:X}: not a multiple of FileAlignment 0x{:X}", w.Found, w.Bound);
    case R::kNoImageSize: return "0: an image takes memory";
    case R::kPastSizeOfImage: return fmt::format("0x{:X}, past SizeOfImage 0x{:X}", w.Found, w.Bound);
    case R::kAboveSizeOfImage: return fmt::format("0x{:X}, above SizeOfImage 0x{:X}", w.Found, w.Bound);
    case R::kImagePastAddressSpace:
      // A PE32 base of 0xFFFF0000 with 0x20000 bytes would end at 0x100010000, past 4 GiB. The
      // sentence gives base and length rather than the end, which for PE32+ may not fit in 64
      // bits.
      return fmt::format("0x{:X}: with SizeOfImage 0x{:X} the image runs past {}", w.Found, w.Length,
                         w.Pe32Plus ? "the top of 64-bit memory" : "4 GiB");
    case R::kSectionDataPastEnd:
      // Found is the offset where the data starts; in the next kind it is the size, and At holds
      // the start.
      return fmt::format("0x{:X}: the section's data starts {}", w.Found, PastTheEnd(w.Available));
    case R::kSectionRawDataPastEnd:
      return fmt::format("0x{:X}: the data at 0x{:X} runs {}", w.Found, w.At, PastTheEnd(w.Available));
    case R::kHeadersPastSectionData:
      return fmt::format("0x{:X}, past the start of section {}'s data at 0x{:X}", w.Found, w.Index, w.At);
    case R::kInsideHeaders: return fmt::format("0x{:X}: inside the headers (SizeOfHeaders 0x{:X})", w.Found, w.Bound);
    case R::kSectionsOverlap:
      // Found is where the later section starts and End is where section Index stops: 0x1800
      // against 0x2000 is an overlap.
      return fmt::format(
          "0x{:X}: overlaps section {}, which ends at 0x{:X} (sections ascend in memory without overlap)", w.Found,
          w.Index, w.End);
    case R::kAtOrPastSizeOfImage: return fmt::format("0x{:X}: at or past SizeOfImage 0x{:X}", w.Found, w.Bound);
    case R::kSectionPastSizeOfImage:
      // Found is the section's size and At its start: 0x3000 bytes from 0x2000 end at 0x5000, past
      // a SizeOfImage of 0x4000.
      return fmt::format("0x{:X}: from RVA 0x{:X} the section ends at 0x{:X}, past SizeOfImage 0x{:X}", w.Found, w.At,
                         w.End, w.Bound);
    case R::kDirectoryAtOrPastEndOfFile:
      // PE locates the certificate table by file offset and the other directories by RVA, so the
      // limit can be the file's length or SizeOfImage. Bound carries either one here, while the
      // section kinds take the file's length from Available.
      return fmt::format("0x{:X}: at or past the end of the file (0x{:X})", w.Found, w.Bound);
    case R::kDirectoryAtOrPastSizeOfImage:
      return fmt::format("0x{:X}: at or past SizeOfImage (0x{:X})", w.Found, w.Bound);
    case R::kDirectoryPastEndOfFile:
      return fmt::format("0x{:X}: from 0x{:X} the directory runs past the end of the file (0x{:X})", w.Found, w.At,
                         w.Bound);
    case R::kDirectoryPastSizeOfImage:
      return fmt::format("0x{:X}: from 0x{:X} the directory runs past SizeOfImage (0x{:X})", w.Found, w.At, w.Bound);
    case R::kDirectoryNotInOneSection:
      return fmt::format("0x{:X}: its 0x{:X} bytes are not in one section's file data", w.Found, w.Length);
    case R::kRelocationBlockHeaderShort:
      return fmt::format("{} bytes left in the directory, short of a block header (8 bytes)", w.Available);
    case R::kRelocationBlockSize:
      // Entries of 2 bytes follow the 8-byte header, hence the even size: 0x0B is refused, while
      // 0x0C holds two entries.
      return fmt::format("0x{:X}: not an even size from 8 up to the 0x{:X} bytes left in the directory", w.Found,
                         w.Available);
    case R::kRelocationPastSizeOfImage:
      // Found is the relocation type, in decimal. Type 10 (DIR64) patches 8 bytes, so at RVA 0xFFC
      // it would end at 0x1004, past a SizeOfImage of 0x1000.
      return fmt::format("type {} at RVA 0x{:X}: its {} bytes run past SizeOfImage 0x{:X}", w.Found, w.At, w.Length,
                         w.Bound);
    case R::kHighAdjLast:
      // HIGHADJ takes two slots: the one after it holds the low 16 bits of the address, not a
      // relocation of its own.
      return "type 4 (HIGHADJ) is the last entry of its block, without the entry it needs after it";
    case R::kSymbolTablePastEnd:
      // A COFF symbol takes 18 bytes, so a Count of 2 goes with a Length of 0x24.
      return fmt::format("0x{:X}: the table of {} there (0x{:X} bytes) runs {}", w.Found, Counted(w.Count, "symbol"),
                         w.Length, PastTheEnd(w.Available));
    case R::kStringTablePastEnd:
      return fmt::format("0x{:X} bytes after the symbol table run {}", w.Found, PastTheEnd(w.Available));

    case R::kLzmaTooLarge:
      return fmt::format("LZMA header claims 0x{:X} bytes, above the bound of 0x{:X} decompressed bytes", w.Found,
                         w.Bound);
    // The 13 bytes are one of properties, four of dictionary size and eight of uncompressed size.
    case R::kLzmaHeaderShort: return fmt::format("LZMA header: 0x{:X} bytes, shorter than its 13", w.Available);
    case R::kLzmaBadProperties: return fmt::format("LZMA header: bad properties byte 0x{:02X}", w.Found);
    case R::kLzmaSizeUnknown:
      return "LZMA header: uncompressed size unknown (end-marker stream); a PEI decompressor needs it";
    case R::kLzmaAboveBound:
      return fmt::format("LZMA header: uncompressed size 0x{:X} above the bound of 0x{:X} bytes", w.Found, w.Bound);
    case R::kLzmaPropertiesNotDecodable:
      return fmt::format("LZMA header: properties 0x{:02X} not decodable", w.Found);
    // Bound is the size the header promises here, not a limit as in kLzmaAboveBound.
    case R::kLzmaDataShort: return fmt::format("LZMA data ends before the 0x{:X} bytes its header gives", w.Bound);
    case R::kLzmaCorrupt: return "LZMA data: corrupt stream";
    case R::kLzmaDecoderFailed: return fmt::format("LZMA data: liblzma error {}", w.Found);
    case R::kLzmaDataPastSize: return "LZMA data: data continues past the size in the header";
    case R::kLzmaDataEndsEarly:
      return fmt::format("LZMA data: stream ends after 0x{:X} of 0x{:X} bytes", w.Found, w.Bound);
    case R::kCompressionSectionShort:
      return fmt::format("compression section of 0x{:X} bytes, smaller than its header", w.Found);
    case R::kSectionsTooDeep: return fmt::format("nested deeper than {} encapsulation sections", w.Bound);
    case R::kSectionHeaderShort: return fmt::format("0x{:X} bytes left, fewer than 4", w.Available);
    // "Its" refers to the structure that log prints before the reason, so these sentences lean on
    // that name to make sense.
    case R::kSizeBelowHeader: return fmt::format("size 0x{:X} smaller than its header", w.Found);
    case R::kSizePastContainer:
      return fmt::format("size 0x{:X} runs past its container (0x{:X} bytes left)", w.Found, w.Available);
    case R::kSizePastVolume:
      return fmt::format("size 0x{:X} runs past its volume (0x{:X} bytes left)", w.Found, w.Available);
    case R::kSectionTooSmall: return "section too small";
    case R::kDataOffsetOutside:
      return fmt::format("data offset 0x{:X} outside the section (0x{:X} bytes)", w.Found, w.Length);
    case R::kBadHeaderChecksum: return "bad header checksum";
    case R::kBadDataChecksum: return "bad data checksum";
    // 0xAA is part of the sentence, so Bound is not read for this kind.
    case R::kUnsummedChecksum: return fmt::format("data checksum 0x{:02X} where an unsummed file has 0xAA", w.Found);
    case R::kVolumesTooDeep: return fmt::format("nested deeper than {} volumes", w.Bound);
    case R::kNoVolumeSignature: return "no _FVH signature";
    case R::kLengthPastContainer:
      return fmt::format("length 0x{:X} runs past its container (0x{:X} bytes left)", w.Found, w.Available);
    case R::kHeaderLengthOutOfRange: return fmt::format("header length 0x{:X} out of range", w.Found);
    case R::kRevision: return fmt::format("revision {}, not {}", w.Found, w.Bound);
    case R::kBlockMapNoEnd: return "block map has no end entry inside the header";
    // Only the volume's size is printed; the next kind gives the covered total as well.
    case R::kBlockMapAboveVolume: return fmt::format("block map covers more than the volume's 0x{:X} bytes", w.Bound);
    case R::kBlockMapNotVolume:
      return fmt::format("block map covers 0x{:X} bytes, the volume 0x{:X}", w.Found, w.Bound);
    case R::kExtendedHeaderSize: return fmt::format("extended header size 0x{:X} out of range", w.Found);
    case R::kFreeSpaceNotErased:
      // Bound is the erased byte, 0xFF or 0x00 depending on the volume's erase polarity.
      return fmt::format("free space at 0x{:X} holds 0x{:02X}, not the erased 0x{:02X}", w.At, w.Found, w.Bound);
    case R::kSpanPastEnd: return fmt::format("0x{:X} bytes run past its end (0x{:X} bytes)", w.Length, w.Available);
    // Found is the surplus, not the total: a 0x200-byte file in 0x210 bytes of input gives 0x10.
    case R::kBytesAfterFile: return fmt::format("0x{:X} bytes after the file's 0x{:X}", w.Found, w.Length);
    case R::kNoErasePolarity: return "its state bits make a valid file at neither erase polarity";
    case R::kEmptyFile: return "the file is empty";
  }
  // Only a value cast from outside the enumeration gets here.
  return {};
}

}  // namespace

// LLVM tells error classes apart by the address of this byte, so its value is unused and it must
// have exactly one definition.
char MalformedInput::ID = 0;

// An empty File means no firmware file is named, and the sentence then stands without a prefix.
std::string ReasonWords(const Why &why) {
  std::string words = Words(why);
  if (why.File.empty()) return words;
  return fmt::format("file {}: {}", why.File, words);
}

// Gives, for example, "a.efi: e_lfanew at 0x3C: 0x9000: the PE signature and ...". No newline is
// written, so whoever prints the error ends the line.
void MalformedInput::log(llvm::raw_ostream &os) const {
  os << fmt::format("{}: {} at 0x{:X}: {}", input_, structure_, offset_, Reason());
}

}  // namespace s3wake
