// A real EFI binary from Debian's archive, systemd-boot's x64 loader: a
// loader runs it, though its SizeOfImage and two of its small sections sit
// off SectionAlignment. The PE reader that info and fv use takes it and
// says what is unusual; info, which runs IA-32 PEIMs, refuses it for what
// it is; check fails it and says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware_volume/peim_ffs.h"
#include "packaging/module_file.h"
#include "pe/pe_file.h"
#include "tests/tool_run.h"

namespace s3wake {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::size_t Count(const std::vector<pe::Note> &notes, pe::Note::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(notes.begin(), notes.end(), [&](const pe::Note &n) { return n.What == kind; }));
}

std::size_t Lines(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class SystemdBootTest : public ::testing::Test {
 protected:
  testing::ToolRun S3wake(const std::string &args) { return folder_.Run(std::string(S3WAKE_PATH) + " " + args); }
  testing::TestFolder folder_{"s3wake_real_efi"};
  const std::string path_ = SYSTEMD_BOOT_EFI;
};

TEST_F(SystemdBootTest, TheReaderTakesItAndNotesWhatIsOffItsAlignment) {
  auto file = pe::LoadPeFile(path_);
  ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError()) << " (" << SYSTEMD_BOOT_PACKAGE << ")";
  const pe::Headers &h = file->Header();
  EXPECT_TRUE(h.Pe32Plus());
  EXPECT_NE(h.SizeOfImage % h.SectionAlignment, 0u);
  EXPECT_EQ(Count(file->Notes(), pe::Note::Kind::kSizeOfImageOffAlignment), 1u);
  // Every section whose VirtualAddress is off the alignment, and no other.
  std::size_t off = 0;
  for (const pe::Section &s : file->Sections()) off += s.VirtualAddress % h.SectionAlignment != 0;
  EXPECT_GE(off, 1u);
  EXPECT_EQ(Count(file->Notes(), pe::Note::Kind::kSectionOffAlignment), off);
  for (const pe::Note &note : file->Notes()) {
    if (note.What != pe::Note::Kind::kSectionOffAlignment) continue;
    EXPECT_EQ(file->Sections()[note.Index].Name, note.Section);
    EXPECT_EQ(note.Value, file->Sections()[note.Index].VirtualAddress);
    EXPECT_EQ(note.Offset, file->OffsetOf(pe::Field::kSectionVirtualAddress, note.Index));
  }
}

TEST_F(SystemdBootTest, FvShowsItsPe32WithTheNotes) {
  auto file = pe::LoadPeFile(path_);
  ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
  auto ffs = fv::MakePeimFfs(*file, packaging::ModuleFfsOptions{});
  ASSERT_TRUE(static_cast<bool>(ffs)) << llvm::toString(ffs.takeError());
  const std::string wrapped(ffs->File.begin(), ffs->File.end());
  const std::string ffs_path = folder_.Write("systemd-boot.ffs", wrapped).string();
  const testing::ToolRun table = S3wake("fv " + ffs_path);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("PE32                  ImageBase 0x00000000, data not in place"));
  EXPECT_THAT(table.out, HasSubstr("is not a multiple of SectionAlignment 0x200 (a loader rounds it up)\n"));
  EXPECT_THAT(table.out, HasSubstr("VirtualAddress (.sbat) at 0x"));
  EXPECT_THAT(table.out, HasSubstr("(a loader maps the section there all the same)\n"));
  const testing::ToolRun json = S3wake("--json fv " + ffs_path);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json notes = nlohmann::json::parse(json.out)["notes"];
  ASSERT_EQ(notes.size(), file->Notes().size()) << json.out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i]["note"], file->Notes()[i].What == pe::Note::Kind::kSizeOfImageOffAlignment
                                    ? "size_of_image_off_alignment"
                                    : "section_off_alignment");
    EXPECT_EQ(notes[i]["section_alignment"], 0x200);
  }
}

TEST_F(SystemdBootTest, InfoRefusesItForWhatItIsNotForItsAlignment) {
  const testing::ToolRun info = S3wake("info " + path_);
  EXPECT_EQ(info.exit_code, 2);
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(Lines(info.err), 1u) << info.err;
  EXPECT_THAT(info.err, HasSubstr(": not an IA-32 PE32 image: machine 0x8664 (X64), PE32+"));
  EXPECT_THAT(info.err, Not(HasSubstr("SectionAlignment")));
}

TEST_F(SystemdBootTest, CheckFailsItAndSaysWhy) {
  const testing::ToolRun check = S3wake("check " + path_);
  EXPECT_EQ(check.exit_code, 1) << check.err;
  // The layout fails on what the reader noted, among the rest.
  EXPECT_THAT(check.out, HasSubstr("FAIL  run-in-place layout: SizeOfImage 0x"));
  EXPECT_THAT(check.out, HasSubstr("is not a multiple of SectionAlignment 0x200: a loader rounds it up, but a PEIM "
                                   "run in place must fill its last section"));
  EXPECT_THAT(check.out, HasSubstr(".sbat at RVA 0x"));
  EXPECT_THAT(check.out, HasSubstr("a loader maps it there, but in place its data, on FileAlignment in the file, "
                                   "cannot sit at its RVA"));
  EXPECT_THAT(check.out, HasSubstr("FAIL  PE header: machine 0x8664, not 0x014C (IA-32)"));
  // One line on stderr for each property that fails, naming it.
  for (const char *property : {"PE header", "sections", "directories", "entry point", "run-in-place layout"}) {
    EXPECT_THAT(check.err, HasSubstr(path_ + ": " + property + ": ")) << property;
  }
  const testing::ToolRun json = S3wake("--json check " + path_);
  EXPECT_EQ(json.exit_code, 1);
  const nlohmann::json report = nlohmann::json::parse(json.out);
  bool noted = false;
  for (const auto &p : report["properties"]) {
    if (p["property"] != "run_in_place_layout") continue;
    EXPECT_EQ(p["verdict"], "fails");
    for (const auto &f : p["findings"]) noted = noted || f["finding"] == "section_off_alignment";
  }
  EXPECT_TRUE(noted) << json.out;
}

}  // namespace
}  // namespace s3wake
