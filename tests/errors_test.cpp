// Errors as they travel up: an error met in a context keeps its kind and
// reads as "CONTEXT: CAUSE"; the PE reader's refusal says the part of the
// image it is in; a printer's broken invariant stops the tool as a bug.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "report_printer/firmware_printer.h"
#include "report_printer/printer.h"
#include "report_printer/writer.h"
#include "support/error.h"
#include "support/malformed_input.h"

namespace s3wake {
namespace {

using ::testing::ElementsAre;

llvm::Error Malformed() {
  return llvm::make_error<MalformedInput>("fw.fd", "volume header", 0x28, Why(MalformedReason::kNoVolumeSignature));
}

TEST(InContext, ReadsAsTheContextBeforeTheCause) {
  EXPECT_EQ(llvm::toString(WithContext("--max-paths", BadInput("x is not a count (decimal digits)"))),
            "--max-paths: x is not a count (decimal digits)");
  EXPECT_EQ(llvm::toString(WithContext("outer", WithContext("inner", Malformed()))),
            "outer: inner: fw.fd: volume header at 0x28: no _FVH signature");
  // The printers' one line for it is the same.
  EXPECT_EQ(report::ErrorLine(WithContext("--base", BadInput("zz is not a number"))), "--base: zz is not a number");
}

TEST(InContext, KeepsTheKindOfItsCause) {
  llvm::Error failed = WithContext("a", WithContext("b", llvm::make_error<CheckFailed>("does not read back")));
  bool found = false;
  llvm::handleAllErrors(std::move(failed), [&](const InContext &e) {
    found = e.Cause<CheckFailed>() != nullptr;
    EXPECT_EQ(e.Cause<MalformedInput>(), nullptr);
  });
  EXPECT_TRUE(found);

  llvm::Error malformed = WithContext("label", Malformed());
  llvm::handleAllErrors(std::move(malformed), [&](const InContext &e) {
    const MalformedInput *cause = e.Cause<MalformedInput>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Structure(), "volume header");
    EXPECT_EQ(cause->Offset(), 0x28u);
    EXPECT_EQ(e.Cause<CheckFailed>(), nullptr);
  });
}

// A typed refusal in a context is worded by the printers as it is alone,
// after the context; and still fails as a check.
TEST(InContext, ATypedRefusalIsWordedByThePrinters) {
  placement::PlacementRefusal refusal;
  refusal.What = placement::PlacementRefusal::Kind::kRunsOtherwise;
  refusal.ImageName = "S3WakeFilterPei.efi";
  refusal.OldBase = 0xFFFC0000;
  refusal.NewBase = 0xFFF10000;
  const std::string alone = report::PlacementRefusalText(refusal);
  ASSERT_THAT(alone, ::testing::StartsWith("S3WakeFilterPei.efi: not placed at 0xFFF10000"));
  EXPECT_EQ(report::ErrorLine(WithContext("the module", llvm::make_error<placement::PlacementRefused>(refusal))),
            "the module: " + alone);
}

TEST(InContext, SuccessStaysSuccess) { EXPECT_FALSE(static_cast<bool>(WithContext("anything", llvm::Error::success()))); }

// The refusal names the part of the image each damaged field is in, and is
// still the one MalformedInput every tool prints.
TEST(MalformedPe, NamesThePartOfTheImage) {
  auto good = pe::LoadPeFile(S3WAKE_IMAGE_PATH);
  ASSERT_TRUE(static_cast<bool>(good)) << llvm::toString(good.takeError());
  struct Case {
    pe::Field field;
    std::uint32_t value;
    unsigned width;
  };
  const Case cases[] = {
      {pe::Field::kSignature, 0x01004550, 4},        {pe::Field::kNumberOfSections, 0, 2},
      {pe::Field::kNumberOfRvaAndSizes, 17, 4},      {pe::Field::kAddressOfEntryPoint, 0x7FFFFFFF, 4},
      {pe::Field::kSectionAlignment, 0x30, 4},
  };
  std::vector<pe::ImagePart> parts;
  for (const Case &c : cases) {
    std::vector<std::uint8_t> bytes(good->Bytes().begin(), good->Bytes().end());
    const std::uint64_t at = good->OffsetOf(c.field, 0);
    for (unsigned i = 0; i < c.width; ++i) bytes[at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    auto file = pe::ParsePeFile(bytes, "x.efi");
    ASSERT_FALSE(static_cast<bool>(file));
    llvm::handleAllErrors(file.takeError(), [&](const pe::MalformedPe &e) {
      parts.push_back(e.Part());
      EXPECT_TRUE(static_cast<const llvm::ErrorInfoBase &>(e).isA<MalformedInput>());
      EXPECT_EQ(e.Offset(), at);
    });
  }
  EXPECT_THAT(parts, ElementsAre(pe::ImagePart::kPeHeader, pe::ImagePart::kSections, pe::ImagePart::kDirectories,
                                 pe::ImagePart::kEntryPoint, pe::ImagePart::kLayout));
}

// A template and its fields that do not agree are a bug in a printer, not
// bad input: one line on stderr and an abort, never exit 2.
TEST(PrinterInvariantDeathTest, AbortsAsABug) {
  EXPECT_DEATH(report::Fill("{missing}", {}), "s3wake: bug: \"\\{missing\\}\" names \\{missing\\}, which is not a field");
  EXPECT_DEATH(report::Fill("no fields", {{"port", Value::Hex(0x800, 4)}}),
               "s3wake: bug: \"no fields\" does not show the field port");
}

}  // namespace
}  // namespace s3wake
