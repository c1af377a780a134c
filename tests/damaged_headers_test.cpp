// Images whose headers lie, each made from the shipped image by changing
// one or two header fields, handed to every verb that reads an image as a
// user hands them: each verb says so in one line on stderr, naming the
// field and where it is, exits 2 and writes nothing; `check` also shows its
// report with the finding under the property it belongs to and the rest
// not run. Then images whose headers hold but which no PEI core would run:
// `check` fails them, `ffs` and `insert` refuse them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llvm/Support/Endian.h>

#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/peim_ffs.h"
#include "pe/pe_file.h"
#include "tests/tool_run.h"

namespace s3wake {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes of an image that is loaded once, applies a case's closure to the copy, writes
// the result to a temporary folder and runs the command-line tool on it. Table rows pair such a
// closure with the text the tool must print. Offsets in both come from the undamaged image, so
// they are known even when the damaged headers cannot be parsed. The parameterised tests run the
// rows, while ToolTest supplies the folder, the firmware-file wrapper and the command templates.
// The last tests take images with an odd size or section flag and check that several verbs judge
// them by the same rule.
constexpr const char *kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";

using s3wake::testing::ToolRun;

// Newlines are dropped and a final one adds no empty entry, so "a\nb\n" gives two lines and empty
// text gives none. That lets a test read a size of 1 as exactly one message, while a stray blank
// line would still be counted.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Loaded on the first call and then shared by the tests in this process, so callers copy its bytes
// before damaging them. The initialiser must produce a value, so a failed load records a test
// failure and yields an empty PeFile instead of stopping there.
const pe::PeFile &Shipped() {
  static const pe::PeFile image = [] {
    auto file = pe::LoadPeFile(S3WAKE_IMAGE_PATH);
    if (!file) {
      ADD_FAILURE() << llvm::toString(file.takeError());
      return pe::PeFile();
    }
    // Dereferencing the Expected gives a reference, so the move avoids copying the whole image
    // into the static.
    return std::move(*file);
  }();
  return image;
}

// ---- Ways to damage the shipped image -----------------------------------------------

using Damage = std::function<void(Bytes &, const pe::PeFile &)>;

// The offset is looked up in the good image when the closure runs, so an earlier change to the
// headers cannot shift where this one lands. The write is little-endian as PE requires: 0x4D5A for
// the DOS magic stores the bytes 5A 4D, the reverse of "MZ". The buffer must still reach that
// offset, because nothing here checks it.
Damage Set16(pe::Field field, std::uint16_t value, unsigned index = 0) {
  return [=](Bytes &b, const pe::PeFile &good) { llvm::support::endian::write16le(&b[good.OffsetOf(field, index)], value); };
}
// The index picks a section header or a data directory and may point beyond the sections the good
// image has. With index 1, kSectionVirtualAddress falls in the second 40-byte header: 0x170 + 40 +
// 12 = 0x1A4, which was zero padding until NumberOfSections became 2.
Damage Set32(pe::Field field, std::uint32_t value, unsigned index = 0) {
  return [=](Bytes &b, const pe::PeFile &good) { llvm::support::endian::write32le(&b[good.OffsetOf(field, index)], value); };
}
// Applies the two changes in order to the same buffer. Both take their offsets from the good
// image, so the order matters only when they overlap or when one shortens the buffer that the
// other writes to.
Damage Both(Damage first, Damage second) {
  return [=](Bytes &b, const pe::PeFile &good) {
    first(b, good);
    second(b, good);
  };
}
// The length is worked out from the good image, so a row can cut relative to a header field. A
// length of 0 gives an empty file, and one above the present size would pad with zeros rather than
// cut.
Damage CutAt(std::function<std::uint64_t(const pe::PeFile &)> size) {
  return [=](Bytes &b, const pe::PeFile &good) { b.resize(size(good)); };
}

// What the reader must name: "FIELD at 0xOFFSET", offsets as in the good file.
using Named = std::function<std::string(const pe::PeFile &)>;
// Builds the expected text only when it is called with the good image, using the same field and
// index as the damage. A row can therefore damage one field and name another, as the truncated
// files do.
Named At(pe::Field field, unsigned index = 0) {
  return [=](const pe::PeFile &good) {
    return fmt::format("{} at 0x{:X}", pe::FieldLabel(field, index), good.OffsetOf(field, index));
  };
}
// Findings about the table as a whole name the table instead of a field, so FieldLabel is not used
// here.
Named AtSectionTable() {
  return [](const pe::PeFile &good) {
    return fmt::format("section table at 0x{:X}", good.OffsetOf(pe::Field::kSectionName, 0));
  };
}

// A section header begins with its name, so the first name's offset is where the table starts. In
// the shipped image that is 0x170: cutting 8 bytes further on leaves the 0x178-byte file one of
// the rows expects.
std::uint64_t SectionTable(const pe::PeFile &good) { return good.OffsetOf(pe::Field::kSectionName, 0); }

// One row of the damage table. The finding text comes from `names` and the reason from `says`, and
// the test looks for both in the same stderr line.
struct DamagedHeader {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest requires.
  const char *name;
  Damage damage;
  // Called with the good image, since the damaged one may not parse far enough to yield an offset.
  Named names;
  const char *property;  // of `check`, that the finding fails
  const char *says;      // in the reason
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const DamagedHeader &c, std::ostream *os) { *os << c.name; }

using pe::Field;
// These five strings must match the property names in the report of `check` letter for letter,
// because the test builds the expected FAIL line from them.
constexpr const char *kHeader = "PE header";
constexpr const char *kSections = "sections";
constexpr const char *kDirectories = "directories";
constexpr const char *kEntry = "entry point";
constexpr const char *kLayout = "run-in-place layout";

// clang-format off
const DamagedHeader kDamagedHeaders[] = {
  // The DOS header, the signature and the COFF header.
  {"EmptyFile", CutAt([](const pe::PeFile &) { return 0; }), At(Field::kDosMagic), kHeader,
   "shorter than a DOS header"},
  {"NotMz", Set16(Field::kDosMagic, 0x4D5A), At(Field::kDosMagic), kHeader, "not 0x5A4D (\"MZ\")"},
  {"LfanewPastTheEnd", Set32(Field::kNewHeaderOffset, 0x7FFFFFF0), At(Field::kNewHeaderOffset), kHeader,
   "0x7FFFFFF0: the PE signature and COFF file header there (24 bytes) run past the end of the file"},
  {"LfanewCutsTheCoffHeader", Set32(Field::kNewHeaderOffset, 768 - 10), At(Field::kNewHeaderOffset), kHeader,
   "run past the end of the file (0x300 bytes)"},
  {"NoPeSignature", Set32(Field::kSignature, 0x01004550), At(Field::kSignature), kHeader,
   "0x01004550, not 0x00004550"},
  {"NoSections", Set16(Field::kNumberOfSections, 0), At(Field::kNumberOfSections), kSections,
   "an image has at least one section"},
  {"FFFFSections", Set16(Field::kNumberOfSections, 0xFFFF), At(Field::kNumberOfSections), kSections,
   "more than the 96 sections"},
  {"SymbolTablePastTheEnd",
   Both(Set32(Field::kPointerToSymbolTable, 0x7FFFFFF0), Set32(Field::kNumberOfSymbols, 1)),
   At(Field::kPointerToSymbolTable), kHeader, "the table of 1 symbol there (0x12 bytes) runs past the end of the file"},
  // The optional header.
  {"OptionalHeaderSizeZero", Set16(Field::kSizeOfOptionalHeader, 0), At(Field::kSizeOfOptionalHeader), kHeader,
   "0x0: smaller than any optional header"},
  {"OptionalHeaderSizeE1", Set16(Field::kSizeOfOptionalHeader, 0xE1), At(Field::kSizeOfOptionalHeader), kHeader,
   "0xE1, not 0xE0: a PE32 optional header with 16 data directories"},
  {"OptionalHeaderSizeE8", Set16(Field::kSizeOfOptionalHeader, 0xE8), At(Field::kSizeOfOptionalHeader), kHeader,
   "0xE8, not 0xE0"},
  {"NeitherPe32NorPe32Plus", Set16(Field::kMagic, 0x010C), At(Field::kMagic), kHeader,
   "0x010C, neither 0x010B (PE32) nor 0x020B (PE32+)"},
  {"NoDataDirectories", Set32(Field::kNumberOfRvaAndSizes, 0), At(Field::kNumberOfRvaAndSizes), kDirectories,
   "0, but SizeOfOptionalHeader 0xE0 holds 16"},
  {"SeventeenDataDirectories", Set32(Field::kNumberOfRvaAndSizes, 17), At(Field::kNumberOfRvaAndSizes),
   kDirectories, "17: more than the 16 data directories"},
  {"TruncatedInTheOptionalHeader", CutAt([](const pe::PeFile &g) { return g.OffsetOf(Field::kMagic) + 0x40; }),
   At(Field::kSizeOfOptionalHeader), kHeader, "runs past the end of the file"},
  // The section table against the headers and the file.
  {"SectionTablePastTheHeaders",
   [](Bytes &b, const pe::PeFile &g) {
     // The smallest section count whose table no longer fits in the headers, at 40 bytes a header:
     // (0x200 - 0x170) / 40 is 3, plus one is 4, and 0x170 + 4 * 40 = 0x210. The expected text
     // spells out 4 and 0x210, so it has to change if the shipped image's header sizes do.
     const auto past = static_cast<std::uint16_t>((g.Header().SizeOfHeaders - SectionTable(g)) / 40 + 1);
     Set16(Field::kNumberOfSections, past)(b, g);
   },
   AtSectionTable(), kSections, "the table of 4 section headers ends at 0x210, past SizeOfHeaders 0x200"},
  {"SizeOfHeadersCutsTheSectionTable", Set32(Field::kSizeOfHeaders, 0x180), AtSectionTable(), kSections,
   "past SizeOfHeaders 0x180"},
  {"SectionTablePastTheEnd", Set16(Field::kNumberOfSections, 96), AtSectionTable(), kSections,
   "the table of 96 section headers (0xF00 bytes) runs past the end of the file"},
  {"TruncatedInTheSectionTable", CutAt([](const pe::PeFile &g) { return SectionTable(g) + 8; }), AtSectionTable(),
   kSections, "the table of 1 section header (0x28 bytes) runs past the end of the file (0x178 bytes)"},
  // Sizes and alignments.
  {"SizeOfHeadersPastTheEnd", Set32(Field::kSizeOfHeaders, 0x00100000), At(Field::kSizeOfHeaders), kLayout,
   "0x100000, past the end of the file (0x300 bytes)"},
  {"SizeOfHeadersIntoTheSection", Set32(Field::kSizeOfHeaders, 0x220), At(Field::kSizeOfHeaders), kLayout,
   "0x220, past the start of section 1's data at 0x200"},
  {"SectionAlignmentNotAPowerOfTwo", Set32(Field::kSectionAlignment, 0x30), At(Field::kSectionAlignment), kLayout,
   "0x30: not a power of two"},
  {"FileAlignmentAboveSectionAlignment", Set32(Field::kFileAlignment, 0x40), At(Field::kFileAlignment), kLayout,
   "0x40, above SectionAlignment 0x20"},
  {"SizeOfImageZero", Set32(Field::kSizeOfImage, 0), At(Field::kSizeOfImage), kLayout,
   "0: an image takes memory"},
  {"ImageRunsPast4GiB", Set32(Field::kImageBase, 0xFFFFFF00), At(Field::kImageBase), kHeader,
   "with SizeOfImage 0x300 the image runs past 4 GiB"},
  // Each section's claims.
  {"RawDataOneBytePastTheEnd", Set32(Field::kSectionSizeOfRawData, 0x101), At(Field::kSectionSizeOfRawData),
   kSections, "0x101: the data at 0x200 runs past the end of the file (0x300 bytes)"},
  {"RawData7FFFFFFF", Set32(Field::kSectionSizeOfRawData, 0x7FFFFFFF), At(Field::kSectionSizeOfRawData), kSections,
   "0x7FFFFFFF: the data at 0x200 runs past the end of the file"},
  {"RawDataFFFFFFFF", Set32(Field::kSectionSizeOfRawData, 0xFFFFFFFF), At(Field::kSectionSizeOfRawData), kSections,
   "0xFFFFFFFF: the data at 0x200 runs past the end of the file"},
  {"SectionDataStartsPastTheEnd", Set32(Field::kSectionPointerToRawData, 0x400),
   At(Field::kSectionPointerToRawData), kSections, "0x400: the section's data starts past the end of the file"},
  {"TruncatedBeforeTheSection", CutAt([](const pe::PeFile &g) { return g.Header().SizeOfHeaders; }),
   At(Field::kSectionPointerToRawData), kSections, "starts past the end of the file (0x200 bytes)"},
  {"SectionPastSizeOfImage", Set32(Field::kSectionVirtualAddress, 0x00F00000), At(Field::kSectionVirtualAddress),
   kSections, "0xF00000: at or past SizeOfImage 0x300"},
  {"SectionRunsPastSizeOfImage", Set32(Field::kSectionVirtualSize, 0x1000), At(Field::kSectionVirtualSize),
   kSections, "ends at 0x1200, past SizeOfImage 0x300"},
  {"SectionInsideTheHeaders", Set32(Field::kSectionVirtualAddress, 0x100), At(Field::kSectionVirtualAddress),
   kSections, "0x100: inside the headers (SizeOfHeaders 0x200)"},
  // A second section header, out of the zeros after the first, set inside the first section.
  {"OverlappingSections",
   Both(Set16(Field::kNumberOfSections, 2), Set32(Field::kSectionVirtualAddress, 0x280, 1)),
   At(Field::kSectionVirtualAddress, 1), kSections, "0x280: overlaps section 1, which ends at 0x2F7"},
  // The entry and the directories.
  {"EntryPastSizeOfImage", Set32(Field::kAddressOfEntryPoint, 0x7FFFFFFF), At(Field::kAddressOfEntryPoint), kEntry,
   "0x7FFFFFFF, past SizeOfImage 0x300"},
  {"DebugDirectoryPastSizeOfImage",
   Both(Set32(Field::kDirectoryRva, 0x200, 6), Set32(Field::kDirectorySize, 0x1000, 6)),
   At(Field::kDirectorySize, 6), kDirectories, "from 0x200 the directory runs past SizeOfImage (0x300)"},
  // The certificate table is the one directory that holds a file offset.
  {"CertificateTablePastTheFile",
   Both(Set32(Field::kDirectoryRva, 0x200, 4), Set32(Field::kDirectorySize, 0x1000, 4)),
   At(Field::kDirectorySize, 4), kDirectories, "runs past the end of the file (0x300)"},
  {"RelocationDirectoryShortOfABlock",
   Both(Set32(Field::kDirectoryRva, 0x200, 5), Set32(Field::kDirectorySize, 4, 5)),
   [](const pe::PeFile &) { return std::string("base relocation block at 0x200"); }, kDirectories,
   "4 bytes left in the directory, short of a block header"},
};
// clang-format on

// ---- Running the tool -------------------------------------------------------------

class ToolTest {
 protected:
  // Output goes to a subfolder of its own, apart from the input files the tests write, so that an
  // empty "out" proves the tool wrote nothing there.
  ToolTest() { fs::create_directories(dir_ / "out"); }

  // The arguments are pasted into one command string, so whatever is passed must already be
  // separated by spaces, and a path containing a space would be split.
  ToolRun S3wake(const std::string &args) { return folder_.Run(std::string(S3WAKE_TOOL_PATH) + " " + args); }

  // The string is built from iterators and keeps its full length. Built from a plain character
  // pointer it would stop at the first zero byte, and images are full of those.
  fs::path Write(const std::string &name, const Bytes &bytes) {
    return folder_.Write(name, std::string(bytes.begin(), bytes.end()));
  }

  // The image as another PEIM's firmware file, whatever its headers say.
  fs::path WriteFfs(const std::string &name, const Bytes &image) {
    fv::FileLayout layout;
    layout.Name = EFI_GUID{0x0DA3A6E5, 0x51C4, 0x4B8E, {0x9F, 0x21, 0x6C, 0x0D, 0x8E, 0x17, 0x5A, 0x33}};
    layout.Type = EFI_FV_FILETYPE_PEIM;
    // A dependency expression that is simply TRUE, so that the image, not an unmet dependency, is
    // what the tool has to object to.
    fv::AppendSection(&layout.Data, fv::MakeSection(EFI_SECTION_PEI_DEPEX, fv::TrueDepex()));
    fv::AppendSection(&layout.Data, fv::MakeSection(EFI_SECTION_PE32, image));
    auto file = fv::MakeFile(layout);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The message, and
    // with it takeError, is evaluated only on failure; an empty file is then written so that the
    // caller still gets a path.
    EXPECT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
    return Write(name, file ? *file : Bytes());
  }

  // Every verb that reads an image; @BAD, @FFS, @OUT, @GOOD and @OVMF stand for files.
  static std::vector<std::pair<std::string, std::string>> Verbs() {
    // The first string labels failures, and the test also compares it with "check" to decide what
    // stdout should hold, so that label must stay exactly as it is. The two `diff` rows put the
    // damaged image on either side, and the two `insert` rows pass it bare and wrapped in a
    // firmware file.
    return {
        {"info", "--image @BAD info"},
        {"dispatch", "--image @BAD dispatch"},
        {"scenario", "--image @BAD scenario --wake gpe6:00"},
        {"diff, first image", "diff @BAD @GOOD"},
        {"diff, second image", "diff @GOOD @BAD"},
        {"record", "--image @BAD record -o @OUT"},
        {"check", "check @BAD"},
        {"qemu-trace", "--image @BAD qemu-trace /dev/null"},
        {"place", "--image @BAD place --base 008472A0 --output @OUT"},
        {"ffs", "--image @BAD ffs --output @OUT"},
        {"insert --image", "--image @BAD insert --firmware @OVMF --output @OUT"},
        {"insert --peim", "insert --firmware @OVMF --peim @FFS --output @OUT"},
    };
  }

  // Replaces just the first occurrence of a token, which is enough because no template uses one
  // twice. Tokens are handled in turn on the already changed string, so a path containing a later
  // token would be altered as well.
  std::string Expand(std::string args, const fs::path &bad, const fs::path &ffs) {
    for (const auto &[token, path] : {std::pair<std::string, std::string>{"@BAD", bad.string()},
                                      {"@FFS", ffs.string()},
                                      {"@OUT", (dir_ / "out" / "output").string()},
                                      {"@GOOD", S3WAKE_IMAGE_PATH},
                                      {"@OVMF", kOvmf}}) {
      const auto at = args.find(token);
      // Most templates lack some of the tokens, and replacing at npos would throw.
      if (at != std::string::npos) args.replace(at, token.size(), path);
    }
    return args;
  }

  s3wake::testing::TestFolder folder_{"s3wake_damaged"};
  // Must stay declared after folder_: members are initialised in declaration order, and this
  // reference is bound to folder_'s path.
  const fs::path &dir_ = folder_.Path();
};

// ToolTest does not derive from ::testing::Test, so it can be combined with TestWithParam here and
// with Test further down without a second Test base. GoogleTest builds a new fixture for each row,
// which gives each one its own folder.
class DamagedHeaderTest : public ToolTest, public ::testing::TestWithParam<DamagedHeader> {};

TEST_P(DamagedHeaderTest, EveryVerbSaysWhichFieldLiesInOneLineAndExits2) {
  const DamagedHeader &c = GetParam();
  const pe::PeFile &good = Shipped();
  // A fresh copy for each row, because the good image is shared and is still needed below for its
  // offsets.
  Bytes bytes(good.Bytes().begin(), good.Bytes().end());
  c.damage(bytes, good);
  // The same damaged bytes are written bare and inside a firmware file. One finding text is
  // expected for both, so the offset for `insert --peim` must count from the start of the image,
  // not of the file around it.
  const fs::path bad = Write("bad.efi", bytes), ffs = WriteFfs("bad.ffs", bytes);
  const std::string finding = c.names(good);
  for (const auto &[verb, args] : Verbs()) {
    SCOPED_TRACE(verb);
    const ToolRun run = S3wake(Expand(args, bad, ffs));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    const std::vector<std::string> err = Lines(run.err);
    // ASSERT, because err[0] is read next. A failure here ends the test for this row, and the
    // remaining verbs are not run.
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_THAT(err[0], StartsWith("s3wake: error: "));
    // The colons on both sides pin the whole finding. Without the closing one, "section table at
    // 0x17" would also match a message about 0x170.
    EXPECT_THAT(err[0], HasSubstr(": " + finding + ": "));
    EXPECT_THAT(err[0], HasSubstr(c.says));
    // The folder is not emptied between verbs, so after a first failure here the later verbs
    // report the same leftover; the first trace names the culprit.
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << "left a file behind";
    // `check` alone prints to stdout on a damaged image, on top of its line on stderr.
    if (verb != "check") {
      EXPECT_THAT(run.out, IsEmpty());
      continue;
    }
    // The report: the finding under its property, nothing else judged.
    std::size_t failing = 0, not_run = 0;
    for (const std::string &line : Lines(run.out)) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test.
      if (line.rfind("FAIL  ", 0) == 0) {
        ++failing;
        EXPECT_THAT(line, StartsWith(fmt::format("FAIL  {}: {}: ", c.property, finding)));
      }
      // The whole condition is evaluated before the addition, so a line adds 1 when it both starts
      // with the dashes and says "not run", and otherwise 0.
      not_run += line.rfind("----  ", 0) == 0 && line.find(": not run: ") != std::string::npos;
    }
    EXPECT_EQ(failing, 1u) << run.out;
    // An exact count, so a property added to `check` that is skipped for damaged headers means
    // raising it.
    EXPECT_EQ(not_run, 8u) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedHeaderTest, ::testing::ValuesIn(kDamagedHeaders),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Headers that hold, images a PEI core would not run -------------------------------

struct Misfit {
  const char *name;
  Damage damage;
  // Written out as a literal in the rows, and it must match the report like the constants above.
  const char *property;  // that `check` fails
  // Holds the evidence in full, without a header offset, since the reader accepts these images.
  // Addresses in it are base plus RVA: an entry at 0x100 in an image based at 0xFFFC0000 reads as
  // 0xFFFC0100.
  const char *says;      // its evidence, and what `ffs` and `insert` say
};
void PrintTo(const Misfit &c, std::ostream *os) { *os << c.name; }

// clang-format off
const Misfit kMisfits[] = {
  // A volume puts the PE32 data on the section alignment; SEC images in
  // OVMF carry such bases, so the reader takes it, but no PEI core runs it.
  {"ImageBaseOffItsSectionAlignment", Set32(Field::kImageBase, 0xFFFC0001), "PE header",
   "ImageBase 0xFFFC0001 is not a multiple of its section alignment 0x20"},
  {"EntryOutsideEverySection", Set32(Field::kAddressOfEntryPoint, 0x100), "entry point",
   "entry 0xFFFC0100 (RVA 0x00000100) is not in the file data of a code section"},
  {"ImportDirectory", Both(Set32(Field::kDirectoryRva, 0x200, 1), Set32(Field::kDirectorySize, 0x14, 1)),
   "directories", "import directory at RVA 0x00000200, 20 bytes"},
  // Real EFI binaries carry a SizeOfImage off the section alignment and
  // loaders round it up: the reader takes it and says so; a PEIM run in
  // place must fill its last section.
  {"SizeOfImageOffItsAlignment", Set32(Field::kSizeOfImage, 0x301), "run-in-place layout",
   "SizeOfImage 0x301 is not a multiple of SectionAlignment 0x20: a loader rounds it up"},
};
// clang-format on

class MisfitTest : public ToolTest, public ::testing::TestWithParam<Misfit> {};

// Runs `info` first to show that the headers parse, which ties the later failures to the rules for
// images run in place and not to the reader.
TEST_P(MisfitTest, CheckFailsItAndFfsAndInsertRefuseIt) {
  const Misfit &c = GetParam();
  const pe::PeFile &good = Shipped();
  Bytes bytes(good.Bytes().begin(), good.Bytes().end());
  c.damage(bytes, good);
  const fs::path bad = Write("bad.efi", bytes), ffs = WriteFfs("bad.ffs", bytes);

  EXPECT_EQ(S3wake(Expand("--image @BAD info", bad, ffs)).exit_code, 0) << "the reader takes it";
  const ToolRun check = S3wake(Expand("check @BAD", bad, ffs));
  // Exit code 1 means the image was read and a property failed; the damaged headers above give 2.
  // The report is searched for one FAIL line without counting them, so a change that breaks
  // further properties still passes.
  EXPECT_EQ(check.exit_code, 1) << check.err;
  EXPECT_THAT(check.out, HasSubstr(fmt::format("FAIL  {}: {}", c.property, c.says)));

  // The opening words depend on how the image arrives: passed with --image it breaks the image
  // contract, while inside a finished firmware file it is called not a PEIM.
  const std::pair<const char *, const char *> refusals[] = {
      {"--image @BAD ffs --output @OUT", "breaks the image contract"},
      {"--image @BAD insert --firmware @OVMF --output @OUT", "breaks the image contract"},
      {"insert --firmware @OVMF --peim @FFS --output @OUT", "not a PEIM a PEI core runs in place"},
  };
  for (const auto &[args, why] : refusals) {
    SCOPED_TRACE(args);
    const ToolRun run = S3wake(Expand(args, bad, ffs));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.out, IsEmpty());
    ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
    // The refusal must repeat the property and evidence that `check` printed, so a user sees the
    // same reason from either verb.
    EXPECT_THAT(run.err, HasSubstr(fmt::format("{}: {}: {}", why, c.property, c.says)));
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << "left a file behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MisfitTest, ::testing::ValuesIn(kMisfits),
                         [](const auto &info) { return std::string(info.param.name); });

// Derives from Test directly, since these tests take no parameter and use TEST_F.
class UnusualTest : public ToolTest, public ::testing::Test {};

TEST_F(UnusualTest, InfoTakesWhatALoaderRunsAndSaysWhatIsUnusual) {
  const pe::PeFile &good = Shipped();
  Bytes bytes(good.Bytes().begin(), good.Bytes().end());
  // 0x300 is 24 times the alignment of 0x20, so one byte more is enough to be off it; rounded up,
  // it would be 0x320. The misfit table makes the same change to show that `check` rejects what
  // `info` accepts.
  Set32(Field::kSizeOfImage, 0x301)(bytes, good);
  const fs::path bad = Write("bad.efi", bytes);
  const ToolRun info = S3wake("info " + bad.string());
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr(fmt::format("Note:   SizeOfImage at 0x{:X}: 0x301 is not a multiple of SectionAlignment "
                                              "0x20 (a loader rounds it up)\n",
                                              good.OffsetOf(Field::kSizeOfImage))));
  const ToolRun json = S3wake("--json info " + bad.string());
  // JSON carries the numbers in decimal: 0x301 is 769 and 0x20 is 32.
  EXPECT_THAT(json.out, HasSubstr(R"("notes":[{"note":"size_of_image_off_alignment","size_of_image":769,"section_alignment":32}])"));
  // The shipped image has nothing out of the ordinary.
  EXPECT_THAT(S3wake("info " + std::string(S3WAKE_IMAGE_PATH)).out, Not(HasSubstr("Note:")));
}

TEST_F(UnusualTest, AVirtualSizeOfZeroMeansTheRawDataForEveryVerb) {
  // A linker may leave VirtualSize 0; a loader then maps SizeOfRawData. The
  // reader states that rule once, and every verb counts the same bytes.
  const pe::PeFile &good = Shipped();
  Bytes bytes(good.Bytes().begin(), good.Bytes().end());
  // Only the header field changes. The section's bytes and SizeOfRawData stay as they were, so the
  // raw size is what remains to count.
  Set32(Field::kSectionVirtualSize, 0, 0)(bytes, good);
  const fs::path zero = Write("zero.efi", bytes);
  const std::uint32_t raw = good.Sections().front().SizeOfRawData;
  // If the two sizes were equal, the checks below would find the same numbers whether or not the
  // rule was applied, and the test would prove nothing.
  ASSERT_NE(raw, good.Sections().front().VirtualSize) << "the fixture must change what counts";

  const ToolRun info = S3wake("info " + zero.string());
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr(fmt::format(" bytes, 0x{:X} bytes of code,", raw)));
  const ToolRun check = S3wake("check " + zero.string());
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The same raw size that `info` prints in hexadecimal, here in decimal.
  EXPECT_THAT(check.out, HasSubstr(fmt::format("PASS  sections: one section: .text (code, read, execute, {} bytes at RVA", raw)));
  // The entry is base 0xFFFC0000 plus RVA 0x200, the first byte of the section. Were a size of 0
  // taken literally, the section would hold no bytes and the entry would lie outside it.
  EXPECT_THAT(check.out, HasSubstr("PASS  entry point: entry 0xFFFC0200 (RVA 0x00000200), in .text"));
  EXPECT_EQ(S3wake("dispatch " + zero.string()).exit_code, 0) << "it runs as the shipped image does";
}

TEST_F(UnusualTest, ACodeSectionIsCodeReadAndExecuteForEveryVerb) {
  // The one section marked code but not execute, or execute but not code:
  // neither is a code section, for the emulator as for the file rules.
  const pe::PeFile &good = Shipped();
  // A full code section has 0x60000020: code 0x20, execute 0x20000000 and read 0x40000000. The
  // first value drops execute and the second drops code, so testing just one of those flags would
  // let one of the two through.
  for (const std::uint32_t flags : {0x40000020u /* code, read */, 0x60000000u /* read, execute */}) {
    SCOPED_TRACE(fmt::format("characteristics 0x{:08X}", flags));
    Bytes bytes(good.Bytes().begin(), good.Bytes().end());
    Set32(Field::kSectionCharacteristics, flags, 0)(bytes, good);
    const fs::path odd = Write("odd.efi", bytes);
    const ToolRun dispatch = S3wake("dispatch " + odd.string());
    // The verbs report the same fault differently: `dispatch` cannot start and exits 2, while
    // `check` completes its judgement and exits 1.
    EXPECT_EQ(dispatch.exit_code, 2) << dispatch.out;
    EXPECT_THAT(dispatch.err, HasSubstr("no code section (one marked code, read and execute)"));
    const ToolRun check = S3wake("check " + odd.string());
    EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
    // The fault shows up through the entry point, whose address is unchanged but no longer lies in
    // anything that counts as a code section.
    EXPECT_THAT(check.out, HasSubstr("is not in the file data of a code section"));
  }
}

}  // namespace
}  // namespace s3wake
