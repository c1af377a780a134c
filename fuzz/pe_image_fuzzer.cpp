// Any bytes, taken as an image file by the one PE reader. What it refuses
// it refuses with a MalformedInput error of one line; what it takes, every
// consumer must take without crashing, failing only with an llvm::Error:
// the memory layout, the ImageBase edit and rebasing, the firmware file
// around it (which must read back holding the same bytes), the file
// properties of the image contract under both rule sets (whose evidence
// must be printable text), and the emulator's reading with its sweep of
// the code.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "emulator/pe_image.h"
#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/peim_ffs.h"
#include "image_check/image_check.h"
#include "packaging/module_file.h"
#include "pe/pe_edits.h"
#include "pe/pe_file.h"
#include "report_printer/check_words.h"

namespace {

namespace pe = s3wake::pe;

void OneLine(const std::string &message) {
  if (message.empty() || message.find('\n') != std::string::npos) __builtin_trap();
}
void OneLine(llvm::Error error) { OneLine(llvm::toString(std::move(error))); }

// Printable ASCII only: a file's bytes reach a report escaped or not at all.
void Printable(const std::vector<s3wake::image_check::Property> &properties) {
  for (const auto &p : properties) {
    for (const s3wake::image_check::Finding &f : p.Findings) {
      const std::string line = s3wake::report::FindingText(f);
      if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c > 0x7E; })) __builtin_trap();
    }
  }
}

void Edits(const pe::PeFile &file) {
  const pe::Headers &h = file.Header();
  auto layout = pe::MemoryImage(file, 16u << 20);
  if (layout && layout->size() != h.SizeOfImage) __builtin_trap();
  if (!layout) OneLine(layout.takeError());
  // Another base the image fits at: one alignment step down, or up.
  const std::uint64_t base = h.ImageBase >= h.SectionAlignment ? h.ImageBase - h.SectionAlignment
                                                               : h.ImageBase + h.SectionAlignment;
  auto same_but_base = [&](llvm::Expected<pe::PeFile> moved) {
    if (!moved) return OneLine(moved.takeError());
    if (moved->Header().ImageBase != base || moved->Bytes().size() != file.Bytes().size()) __builtin_trap();
  };
  same_but_base(pe::SetImageBase(file, base));
  same_but_base(pe::Rebase(file, base));
}

void FirmwareFile(const pe::PeFile &file) {
  auto ffs = s3wake::fv::MakePeimFfs(file, s3wake::packaging::ModuleFfsOptions{});
  if (!ffs) return OneLine(ffs.takeError());
  std::deque<s3wake::fv::Bytes> arena;
  auto back = s3wake::fv::ReadFile(s3wake::fv::ByteView{ffs->File, "ffs"}, true, &arena);
  if (!back) __builtin_trap();  // a file we wrote that we cannot read
  auto pe32 = s3wake::fv::FindPe32(*back);
  if (!pe32 || (*pe32)->Body != file.Bytes()) __builtin_trap();
}

void Emulator(pe::PeFile file) {
  auto image = s3wake::MakePeImage(std::move(file));
  if (!image) return OneLine(image.takeError());
  const s3wake::PeImage &i = **image;
  if (i.Memory.size() != i.SizeOfImage() || i.EntryRva() >= i.SizeOfImage()) __builtin_trap();
  if (std::uint64_t{i.CodeRva} + i.CodeSize > i.SizeOfImage()) __builtin_trap();
  const auto &rvas = i.InstructionRvas;
  if (!std::is_sorted(rvas.begin(), rvas.end())) __builtin_trap();
  for (const std::uint32_t rva : rvas) {
    if (rva < i.CodeRva || rva >= i.CodeRva + i.CodeSize) __builtin_trap();
  }
  // What a fault report prints: the instruction at the entry, and past the end.
  (void)s3wake::DisassembleAt(i, i.EntryRva());
  (void)s3wake::DisassembleAt(i, i.SizeOfImage());
  if (!rvas.empty()) (void)s3wake::DisassembleAt(i, rvas.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto file = pe::ParsePeFile(llvm::ArrayRef<std::uint8_t>(data, size), "input");
  if (!file) {
    llvm::Error other = llvm::handleErrors(file.takeError(), [](const s3wake::MalformedInput &m) {
      if (m.message().find('\n') != std::string::npos) __builtin_trap();
    });
    if (other) __builtin_trap();  // the reader refuses only with MalformedInput
    return 0;
  }
  for (const pe::Section &s : file->Sections()) {
    if (std::uint64_t{s.VirtualAddress} + s.MemorySize() > file->Header().SizeOfImage) __builtin_trap();
    if (file->Contents(s).size() != s.FileSize()) __builtin_trap();
  }
  (void)file->SymbolAt(file->Header().AddressOfEntryPoint);
  Edits(*file);
  FirmwareFile(*file);
  using s3wake::image_check::Rules;
  for (const Rules rules : {Rules::kModule, Rules::kPeim}) {
    const auto properties = s3wake::image_check::CheckFile(*file, {}, rules);
    Printable(properties);
    // A module image that keeps every file rule and is not marked
    // relocation-free is run by the intake at other load addresses: tens of
    // thousands of dispatches, seconds a unit here. That run is the sweep's,
    // which image_vs_host fuzzes; this target is the reader's.
    const bool intake_runs_it =
        rules == Rules::kModule && !(file->Header().Characteristics & llvm::COFF::IMAGE_FILE_RELOCS_STRIPPED) &&
        std::all_of(properties.begin(), properties.end(), [](const auto &p) { return p.Holds(); });
    if (intake_runs_it) continue;
    // The intake refuses only with its typed refusal, whose line is the printers'.
    llvm::handleAllErrors(s3wake::image_check::CheckIntake(*file, rules),
                          [](const s3wake::image_check::IntakeRefused &refused) {
                            OneLine(s3wake::report::IntakeRefusalText(refused.Refusal()));
                          });
  }
  Emulator(std::move(*file));
  return 0;
}
