#include "placement/image_placement.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/sweep_machines.h"
#include "emulator/image_runner.h"
#include "firmware_volume/peim_ffs.h"

namespace s3wake::placement {
namespace {

llvm::Error Fail(std::string message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), message);
}
llvm::Error Refuse(std::string message) { return llvm::make_error<fv::PlacementRefused>(std::move(message)); }

// The header field, and the file checksum when the linker kept one.
void SetImageBase(fv::Bytes *image, const fv::PeFacts &facts, std::uint32_t base) {
  std::memcpy(image->data() + facts.ImageBaseFileOffset, &base, 4);
  if (facts.CheckSum != 0) {
    const std::uint32_t sum = fv::PeCheckSum(*image, facts.CheckSumFileOffset);
    std::memcpy(image->data() + facts.CheckSumFileOffset, &sum, 4);
  }
}

// Applies the base relocations for a move of `delta`, through LLVM's COFF
// reader; only the kinds an IA-32 image has are taken.
llvm::Expected<std::uint64_t> Relocate(fv::Bytes *image, std::uint32_t delta, const std::string &label) {
  const llvm::MemoryBufferRef ref(
      llvm::StringRef(reinterpret_cast<const char *>(image->data()), image->size()), label);
  auto coff = llvm::object::COFFObjectFile::create(ref);
  if (!coff) return Fail(fmt::format("{}: {}", label, llvm::toString(coff.takeError())));
  // RVA -> file offset of the 4 bytes there, inside a section's file data.
  auto file_offset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (const llvm::object::SectionRef &ref : (*coff)->sections()) {
      const llvm::object::coff_section *s = (*coff)->getCOFFSection(ref);
      if (rva >= s->VirtualAddress && std::uint64_t{rva} + 4 <= std::uint64_t{s->VirtualAddress} + s->SizeOfRawData) {
        const std::uint64_t at = std::uint64_t{s->PointerToRawData} + (rva - s->VirtualAddress);
        if (at + 4 <= image->size()) return at;
      }
    }
    return std::nullopt;
  };
  std::uint64_t applied = 0;
  std::vector<std::uint64_t> targets;
  for (const llvm::object::BaseRelocRef &reloc : (*coff)->base_relocs()) {
    std::uint8_t type = 0;
    std::uint32_t rva = 0;
    if (llvm::Error e = reloc.getType(type)) return Fail(fmt::format("{}: {}", label, llvm::toString(std::move(e))));
    if (llvm::Error e = reloc.getRVA(rva)) return Fail(fmt::format("{}: {}", label, llvm::toString(std::move(e))));
    if (type == llvm::COFF::IMAGE_REL_BASED_ABSOLUTE) continue;  // block padding
    if (type != llvm::COFF::IMAGE_REL_BASED_HIGHLOW) {
      return Fail(fmt::format("{}: base relocation of type {} at RVA 0x{:X}, not one an IA-32 image has", label,
                              type, rva));
    }
    const auto at = file_offset(rva);
    if (!at) return Fail(fmt::format("{}: base relocation at RVA 0x{:X} is not in a section's file data", label, rva));
    targets.push_back(*at);
  }
  // Apply after the walk: the reader looks at the same buffer.
  for (std::uint64_t at : targets) {
    std::uint32_t value;
    std::memcpy(&value, image->data() + at, 4);
    value += delta;
    std::memcpy(image->data() + at, &value, 4);
    ++applied;
  }
  return applied;
}

// A temporary copy the runner can load, removed when done.
class TempImage {
 public:
  static llvm::Expected<TempImage> Write(llvm::ArrayRef<std::uint8_t> bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "s3wake-place-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return Fail("cannot create a temporary file for the emulator");
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    TempImage t(pattern);
    if (!ok) return Fail("cannot write a temporary file for the emulator");
    return t;
  }
  TempImage(TempImage &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~TempImage() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string &Path() const { return path_; }

 private:
  explicit TempImage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string MachineText(const MachineConfig &m) {
  return fmt::format("bases 0x{:04X}/0x{:04X}/0x{:04X}, PM1_CNT[15:8] 0x{:02X}, board {}", m.Pm1EvtBase,
                     m.Pm1CntBase, m.Gpe0Base, m.SleepControlHigh,
                     m.BoardStatus ? fmt::format("0x{:02X}", *m.BoardStatus) : std::string("none"));
}

std::string FirstBreach(const DispatchResult &r) {
  return r.Faults.empty() ? std::string(DispatchEndName(r.End)) : r.Faults.front();
}

// The proof: the whole sweep at both addresses.
llvm::Expected<std::uint64_t> ProveIdentical(llvm::ArrayRef<std::uint8_t> pe, std::uint32_t old_base,
                                             std::uint32_t new_base, const std::string &label) {
  auto temp = TempImage::Write(pe);
  if (!temp) return temp.takeError();
  std::string error;
  RunnerOptions at_old_options, at_new_options;
  at_old_options.LoadAddress = old_base;
  at_new_options.LoadAddress = new_base;
  auto at_old = ImageRunner::Load(temp->Path(), &error, at_old_options);
  if (!at_old) return Refuse(fmt::format("{}: cannot run it at its own base 0x{:08X}: {}", label, old_base, error));
  auto at_new = ImageRunner::Load(temp->Path(), &error, at_new_options);
  if (!at_new) return Refuse(fmt::format("{}: cannot run it at 0x{:08X}: {}", label, new_base, error));

  std::vector<MachineConfig> machines = DecisionMachines(MachineConfig{});
  for (const MachineConfig &m : CornerBaseMachines(MachineConfig{})) machines.push_back(m);
  std::uint64_t compared = 0;
  for (const MachineConfig &machine : machines) {
    ChipsetModel model_old(machine), model_new(machine);
    const DispatchResult a = at_old->Dispatch(model_old);
    const DispatchResult b = at_new->Dispatch(model_new);
    if (!a.KeptContract()) {
      return Refuse(fmt::format("{}: at its own base 0x{:08X} it breaks the PEIM contract ({}): {}", label, old_base,
                                MachineText(machine), FirstBreach(a)));
    }
    if (!b.KeptContract()) {
      return Refuse(fmt::format("{}: not placed at 0x{:08X}: it does not run there as at 0x{:08X} ({}): {}", label,
                                new_base, old_base, MachineText(machine), FirstBreach(b)));
    }
    if (a.Trace != b.Trace || a.Status != b.Status) {
      return Refuse(fmt::format("{}: not placed at 0x{:08X}: its accesses or status differ from those at 0x{:08X} "
                                "({})", label, new_base, old_base, MachineText(machine)));
    }
    ++compared;
  }
  return compared;
}

}  // namespace

std::string Describe(const Placed &placed) {
  switch (placed.Method) {
    case How::kAlreadyThere: return "already at that base";
    case How::kRelocated: return fmt::format("base relocations applied ({})", placed.Relocations);
    case How::kProven:
      return fmt::format("relocation-free, identical under emulation on {} dispatches", placed.Dispatches);
  }
  return "?";
}

llvm::Expected<Placed> PlaceImage(llvm::ArrayRef<std::uint8_t> pe, std::uint32_t new_base, const std::string &label) {
  auto facts = fv::ReadPeFacts(pe, label);
  if (!facts) return facts.takeError();
  if (new_base % facts->SectionAlignment != 0) {
    return Fail(fmt::format("{}: base 0x{:08X} is not a multiple of its section alignment 0x{:X}", label, new_base,
                            facts->SectionAlignment));
  }
  if (std::uint64_t{new_base} + facts->SizeOfImage > (std::uint64_t{1} << 32)) {
    return Fail(fmt::format("{}: at 0x{:08X} its 0x{:X} bytes run past 4 GiB", label, new_base, facts->SizeOfImage));
  }
  Placed placed;
  placed.OldBase = facts->ImageBase;
  placed.NewBase = new_base;
  placed.Image.assign(pe.begin(), pe.end());
  if (new_base == facts->ImageBase) return placed;
  if (facts->HasRelocations) {
    auto applied = Relocate(&placed.Image, new_base - facts->ImageBase, label);
    if (!applied) return applied.takeError();
    placed.Method = How::kRelocated;
    placed.Relocations = *applied;
  } else {
    auto compared = ProveIdentical(pe, facts->ImageBase, new_base, label);
    if (!compared) return compared.takeError();
    placed.Method = How::kProven;
    placed.Dispatches = *compared;
  }
  SetImageBase(&placed.Image, *facts, new_base);
  return placed;
}

fv::PlaceImageFn PlaceImageFunction() {
  return [](llvm::ArrayRef<std::uint8_t> pe, std::uint32_t address,
            const std::string &label) -> llvm::Expected<fv::PlacedImage> {
    auto placed = PlaceImage(pe, address, label);
    if (!placed) return placed.takeError();
    return fv::PlacedImage{std::move(placed->Image), Describe(*placed)};
  };
}

}  // namespace s3wake::placement
