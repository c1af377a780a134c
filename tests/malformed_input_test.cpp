// The reasons a reader refuses a file for: each kind has words of its own,
// the words are the sentences the tools have always printed, and a reader's
// refusal tells its kind without its text being read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_volume/firmware_volume.h"
#include "pe/pe_file.h"
#include "support/malformed_input.h"

namespace s3wake {
namespace {

// Every field set, and each to a number of its own, so that two kinds that
// name different fields cannot word alike by chance.
Why Filled(MalformedReason kind) {
  Why w(kind);
  w.WithFound(0x11).WithBound(0x22).WithAt(0x33).WithEnd(0x44).WithLength(0x55).WithCount(0x66).WithIndex(0x77);
  w.WithAvailable(0x88).WithPe32Plus(true);
  return w;
}

// The enumeration is walked by every value its type holds: the kinds are
// the values that have words, and they run from 0 without a gap, so a kind
// added anywhere is walked and one left without words is found.
TEST(MalformedInput, EveryKindHasWordsOfItsOwn) {
  std::map<std::string, int> seen;
  int kinds = 0;
  bool ended = false;
  for (int v = 0; v <= UINT8_MAX; ++v) {
    const std::string words = ReasonWords(Filled(static_cast<MalformedReason>(v)));
    if (words.empty()) {
      ended = true;
      continue;
    }
    EXPECT_FALSE(ended) << "kind " << v << " has words after a value without";
    const auto [at, fresh] = seen.emplace(words, v);
    EXPECT_TRUE(fresh) << "kinds " << at->second << " and " << v << " both read \"" << words << "\"";
    ++kinds;
  }
  EXPECT_GT(kinds, 1);
}

struct Sentence {
  const char *name;
  Why why;
  const char *words;
};

TEST(MalformedInput, WordsEachKindAsTheReadersDo) {
  using R = MalformedReason;
  const Sentence cases[] = {
      {"DosMagicInFourDigits", Why(R::kNotDosMagic).WithFound(0x4D), "0x004D, not 0x5A4D (\"MZ\"): not a PE image"},
      {"FileSizeInDecimal", Why(R::kShorterThanDosHeader).WithAvailable(10),
       "the file is 10 bytes, shorter than a DOS header (64 bytes): not a PE image"},
      {"SignatureInEightDigits", Why(R::kNotPeSignature).WithFound(0x4550),
       "0x00004550, not 0x00004550 (\"PE\\0\\0\")"},
      {"OneSectionHeader", Why(R::kSectionTablePastEnd).WithCount(1).WithLength(0x28).WithAvailable(0x200),
       "the table of 1 section header (0x28 bytes) runs past the end of the file (0x200 bytes)"},
      {"ThreeSymbols", Why(R::kSymbolTablePastEnd).WithFound(0x400).WithCount(3).WithLength(0x36).WithAvailable(0x410),
       "0x400: the table of 3 symbols there (0x36 bytes) runs past the end of the file (0x410 bytes)"},
      {"Pe32PlusHeader", Why(R::kOptionalHeaderSize).WithFound(0xE0).WithBound(0xF0).WithCount(16).WithPe32Plus(true),
       "0xE0, not 0xF0: a PE32+ optional header with 16 data directories"},
      {"Pe32ImageTop", Why(R::kImagePastAddressSpace).WithFound(0xFFFFF000).WithLength(0x2000),
       "0xFFFFF000: with SizeOfImage 0x2000 the image runs past 4 GiB"},
      {"CertificatesInTheFile", Why(R::kDirectoryAtOrPastEndOfFile).WithFound(0x900).WithBound(0x800),
       "0x900: at or past the end of the file (0x800)"},
      {"RelocationTypeInDecimal",
       Why(R::kRelocationPastSizeOfImage).WithFound(3).WithAt(0x1FFE).WithLength(4).WithBound(0x2000),
       "type 3 at RVA 0x1FFE: its 4 bytes run past SizeOfImage 0x2000"},
      {"FileNamedFirst",
       Why(R::kSizePastVolume).WithFound(0x1000).WithAvailable(0x18).WithFile("01234567-89AB-CDEF-0123-456789ABCDEF"),
       "file 01234567-89AB-CDEF-0123-456789ABCDEF: size 0x1000 runs past its volume (0x18 bytes left)"},
      {"ErasedByteInTwoDigits", Why(R::kFreeSpaceNotErased).WithAt(0x1F00).WithFound(0).WithBound(0xFF),
       "free space at 0x1F00 holds 0x00, not the erased 0xFF"},
      {"RevisionInDecimal", Why(R::kRevision).WithFound(1).WithBound(2), "revision 1, not 2"},
  };
  for (const Sentence &c : cases) EXPECT_EQ(ReasonWords(c.why), c.words) << c.name;
}

TEST(MalformedInput, TheLineIsInputStructureOffsetAndReason) {
  const MalformedInput e("fw.fd", "volume header", 0x28, Why(MalformedReason::kNoVolumeSignature));
  EXPECT_EQ(e.message(), "fw.fd: volume header at 0x28: no _FVH signature");
  EXPECT_EQ(e.Reason(), "no _FVH signature");
  EXPECT_EQ(e.Kind(), MalformedReason::kNoVolumeSignature);
  // The LZMA decoder's refusals are kinds like the others.
  const MalformedInput lzma("fw.fd", "section", 0x90, Why(MalformedReason::kLzmaDataEndsEarly).WithFound(0x10).WithBound(0x3000));
  EXPECT_EQ(lzma.message(), "fw.fd: section at 0x90: LZMA data: stream ends after 0x10 of 0x3000 bytes");
}

// What the readers refuse with is the kind, and the numbers it found.
std::optional<MalformedReason> PeKind(const std::vector<std::uint8_t> &bytes, std::uint64_t *found) {
  auto file = pe::ParsePeFile(bytes, "x.efi");
  std::optional<MalformedReason> kind;
  if (file) return kind;
  llvm::handleAllErrors(file.takeError(), [&](const MalformedInput &e) {
    kind = e.Kind();
    *found = e.Because().Found;
  });
  return kind;
}

TEST(MalformedInput, ReadersRefuseWithAKind) {
  std::uint64_t found = 0;
  EXPECT_EQ(PeKind({'E', 'L'}, &found), MalformedReason::kNotDosMagic);
  EXPECT_EQ(found, 0x4C45u);
  EXPECT_EQ(PeKind({'M', 'Z', 0, 0}, &found), MalformedReason::kShorterThanDosHeader);

  auto empty = fv::ReadFirmwareImage({});
  ASSERT_FALSE(static_cast<bool>(empty));
  llvm::handleAllErrors(empty.takeError(),
                        [](const MalformedInput &e) { EXPECT_EQ(e.Kind(), MalformedReason::kEmptyFile); });
  auto blank = fv::ReadFirmwareImage(fv::Bytes(0x100, 0));
  ASSERT_FALSE(static_cast<bool>(blank));
  llvm::handleAllErrors(blank.takeError(),
                        [](const MalformedInput &e) { EXPECT_EQ(e.Kind(), MalformedReason::kNoVolumeSignature); });
}

}  // namespace
}  // namespace s3wake
