#include "emulator/image_runner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace s3wake {
namespace {

// ---- The emulated machine's memory map -------------------------------------
// The harness (the PEI Foundation's tables, the stubs, the stack and the
// page the image returns to) is one block at a movable base, kept in the
// same shape wherever it goes, so that an image may sit at any base its file
// names, low (lld-link's default 0x00400000) or in a flash window.

constexpr std::uint32_t kPage = 0x1000;

// Offsets within the harness block.
// PEI Foundation data, mapped read-only: the PeiServices slot (what the
// EFI_PEI_SERVICES ** points at), the services table, the CPU I/O PPI.
constexpr std::uint32_t kTablesOffset = 0x000000;
constexpr std::uint32_t kServicesTableOffset = 0x100;
constexpr std::uint32_t kCpuIoPpiOffset = 0x200;
// One stub per member, each a lone `ret`: the hook does the work first.
constexpr std::uint32_t kStubsOffset = 0x100000;
constexpr std::uint32_t kServiceStubsOffset = 0x400;  // after the 20 PPI stubs
constexpr std::uint32_t kStubSize = 16;
// The stack: the caller's frame is the return address and two arguments at
// the top; everything below the entry esp is the image's to use. The entry
// esp is 4-byte aligned but not 8-byte aligned, as the convention allows.
constexpr std::uint32_t kStackOffset = 0x200000;
constexpr std::uint32_t kStackSize = 0x10000;
constexpr std::uint32_t kEntryEspOffset = kStackOffset + kStackSize - 12;
static_assert(kEntryEspOffset % 8 == 4, "only 4-byte aligned");
constexpr std::uint8_t kStackJunk = 0xA5;
// The PEI Foundation's side of the call: the image returns to a `hlt` here.
constexpr std::uint32_t kReturnOffset = 0x300000;
constexpr std::uint32_t kHarnessSpan = kReturnOffset + kPage;

// Where the harness may go, in order of preference: the first that the
// image does not cover. An image is at most 16 MiB, so it can cover at most
// one of these.
constexpr std::array<std::uint32_t, 3> kHarnessBases = {0x00100000, 0x40000000, 0x80000000};
// The FileHandle points at unmapped memory, so that any touch of it faults.
constexpr std::array<std::uint32_t, 3> kFileHandles = {0xBADF0000, 0x0BAD0000, 0x5BAD0000};

// EFI_PEI_SERVICES on IA-32: the 24-byte header, then 28 four-byte members.
constexpr std::uint32_t kServicesMembersOffset = 24;
constexpr std::array<const char *, 28> kServiceMembers = {
    "InstallPpi", "ReInstallPpi", "LocatePpi", "NotifyPpi", "GetBootMode", "SetBootMode",
    "GetHobList", "CreateHob", "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
    "InstallPeiMemory", "AllocatePages", "AllocatePool", "CopyMem", "SetMem",
    "ReportStatusCode", "ResetSystem", "CpuIo", "PciCfg", "FfsFindFileByName", "FfsGetFileInfo",
    "FfsGetVolumeInfo", "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2",
    "ResetSystem2", "FreePages"};
constexpr std::uint32_t kCpuIoMember = 18;
constexpr std::uint32_t kPciCfgMember = 19;

// EFI_PEI_CPU_IO_PPI on IA-32: 20 four-byte members, in this order.
constexpr std::array<IoOp, 20> kPpiMembers = {
    IoOp::kMemRead,    IoOp::kMemWrite,   IoOp::kIoRead,     IoOp::kIoWrite,
    IoOp::kIoRead8,    IoOp::kIoRead16,   IoOp::kIoRead32,   IoOp::kIoRead64,
    IoOp::kIoWrite8,   IoOp::kIoWrite16,  IoOp::kIoWrite32,  IoOp::kIoWrite64,
    IoOp::kMemRead8,   IoOp::kMemRead16,  IoOp::kMemRead32,  IoOp::kMemRead64,
    IoOp::kMemWrite8,  IoOp::kMemWrite16, IoOp::kMemWrite32, IoOp::kMemWrite64};

bool IsPermittedMember(IoOp op) {
  return op == IoOp::kIoRead8 || op == IoOp::kIoWrite8 || op == IoOp::kIoWrite16 ||
         op == IoOp::kIoWrite32;
}

// Callee-saved registers, as the caller leaves them.
constexpr std::uint32_t kCallerEbx = 0xB0B0B0B0, kCallerEsi = 0x51515151;
constexpr std::uint32_t kCallerEdi = 0xD1D1D1D1, kCallerEbp = 0xB9B9B9B9;

constexpr std::uint32_t kEflagsDf = 1u << 10;
constexpr std::uint32_t kEflagsArithmetic = 0x08D5;  // CF PF AF ZF SF OF


std::uint32_t Reg(uc_engine *uc, int reg) {
  std::uint32_t value = 0;
  uc_reg_read(uc, reg, &value);
  return value;
}
void SetReg(uc_engine *uc, int reg, std::uint32_t value) { uc_reg_write(uc, reg, &value); }

}  // namespace

// Unicorn calls back through plain functions; these forward to the runner.
struct ImageRunner::Hooks {
  static void Block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    // Instructions that start in [rva, rva + size): a table lookup, as this
    // runs for every block.
    const auto rva = static_cast<std::uint32_t>(address - self->map_first_);
    const auto &index = self->instruction_index_;
    const std::size_t first = index[std::min<std::size_t>(rva, index.size() - 1)];
    const std::size_t last = index[std::min<std::size_t>(std::size_t{rva} + size, index.size() - 1)];
    self->block_first_ = first;
    self->block_last_ = last;
    for (std::size_t i = first; i < last; ++i) self->executed_[i] = true;
    self->instructions_ += last - first;
    if (self->instructions_ > self->instruction_limit_ && !self->no_return_) {
      self->no_return_ = true;
      self->Fault(fmt::format("does not return: still running after {} instructions",
                              self->instruction_limit_),
                  "", static_cast<std::uint32_t>(address));
    }
  }

  static void Stub(uc_engine *, std::uint64_t address, std::uint32_t, void *user) {
    static_cast<ImageRunner *>(user)->OnStub(static_cast<std::uint32_t>(address));
  }

  static std::uint64_t StackLoad(uc_engine *, std::uint64_t offset, unsigned size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    std::uint64_t value = 0;
    if (offset + size <= kStackSize && size <= sizeof value) {
      std::memcpy(&value, self->stack_.get() + offset, size);  // little-endian guest and host
    }
    return value;
  }

  static void StackStore(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    if (offset + size <= kStackSize && size <= sizeof value) {
      std::memcpy(self->stack_.get() + offset, &value, size);
    }
  }

  static void StackWrite(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                         void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const auto start = static_cast<std::uint32_t>(address);
    if (start + static_cast<std::uint32_t>(size) > self->entry_esp_) {
      self->Fault(fmt::format("wrote {} bytes at {:#010x}, in the caller's frame", size, start),
                  fmt::format("write of {} bytes at {:#010x}", size, start));
    }
    self->lowest_write_ = std::min(self->lowest_write_, start);
  }

  static void TablesRead(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                         void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const auto at = static_cast<std::uint32_t>(address);
    const bool whole_slot = size == 4;
    if (whole_slot && at == self->pei_services_slot_) return;
    if (whole_slot && at == self->services_table_ + kServicesMembersOffset + 4 * kCpuIoMember) return;
    if (whole_slot && at >= self->cpu_io_ppi_ && at < self->cpu_io_ppi_ + 4 * kPpiMembers.size() &&
        (at - self->cpu_io_ppi_) % 4 == 0 && IsPermittedMember(kPpiMembers[(at - self->cpu_io_ppi_) / 4])) {
      return;
    }
    self->Fault(fmt::format("read {} bytes of {}", size, self->DescribeAddress(at)),
                fmt::format("read of {} bytes at {:#010x}", size, at));
  }

  static bool Invalid(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size,
                      std::int64_t, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const char *what = "accessed";
    switch (type) {
      case UC_MEM_WRITE_UNMAPPED: case UC_MEM_WRITE_PROT: what = "wrote"; break;
      case UC_MEM_READ_UNMAPPED: case UC_MEM_READ_PROT: what = "read"; break;
      case UC_MEM_FETCH_UNMAPPED: case UC_MEM_FETCH_PROT: what = "jumped to"; break;
      default: break;
    }
    const char *access = "access";
    switch (type) {
      case UC_MEM_WRITE_UNMAPPED: case UC_MEM_WRITE_PROT: access = "write"; break;
      case UC_MEM_READ_UNMAPPED: case UC_MEM_READ_PROT: access = "read"; break;
      case UC_MEM_FETCH_UNMAPPED: case UC_MEM_FETCH_PROT: access = "fetch"; break;
      default: break;
    }
    self->Fault(fmt::format("{} {} bytes of {} (eip {:#010x})", what, size,
                            self->DescribeAddress(address), Reg(uc, UC_X86_REG_EIP)),
                fmt::format("{} of {} bytes at {:#010x}", access, size, address));
    return false;
  }

  // Unicorn 2.0.1 calls the in and out hooks with eip still at the start of
  // the block (and the interrupt hook with eip past `int n`): the site is
  // found from the code instead.
  static std::uint32_t In(uc_engine *, std::uint32_t port, int size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const std::uint32_t eip = self->PortInstructionInBlock();
    self->Fault(
        fmt::format("executed `in` ({} bytes from port {:#06x}) at eip {:#010x}, bypassing CpuIo",
                    size, port, eip),
        fmt::format("in of {} bytes from port {:#06x}", size, port), eip);
    return 0xFFFFFFFF;
  }

  static void Out(uc_engine *, std::uint32_t port, int size, std::uint32_t value, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const std::uint32_t eip = self->PortInstructionInBlock();
    self->Fault(fmt::format(
        "executed `out` ({} bytes, {:#x} to port {:#06x}) at eip {:#010x}, bypassing CpuIo", size,
        value, port, eip),
        fmt::format("out of {} bytes, {:#x} to port {:#06x}", size, value, port), eip);
  }

  static void Interrupt(uc_engine *uc, std::uint32_t number, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    std::uint32_t eip = Reg(uc, UC_X86_REG_EIP);
    const std::uint32_t before = self->InstructionBefore(eip);
    if (before != eip && self->OpcodeAt(before).value_or(0) >= 0xCC && self->OpcodeAt(before).value_or(0) <= 0xCE) {
      eip = before;  // int3, int n, into: eip is already past them
    }
    self->Fault(fmt::format("raised interrupt {} at eip {:#010x}", number, eip), "", eip);
  }
};

ImageRunner::ImageRunner(std::unique_ptr<PeImage> image, std::uint32_t load_address,
                         std::uint32_t harness_base, std::uint32_t file_handle,
                         const RunnerOptions &options)
    : image_(std::move(image)),
      load_address_(load_address),
      instruction_limit_(options.InstructionLimit),
      tables_page_(harness_base + kTablesOffset),
      pei_services_slot_(tables_page_),
      services_table_(tables_page_ + kServicesTableOffset),
      cpu_io_ppi_(tables_page_ + kCpuIoPpiOffset),
      stubs_page_(harness_base + kStubsOffset),
      ppi_stubs_(stubs_page_),
      service_stubs_(stubs_page_ + kServiceStubsOffset),
      stack_base_(harness_base + kStackOffset),
      entry_esp_(harness_base + kEntryEspOffset),
      return_page_(harness_base + kReturnOffset),
      file_handle_(file_handle),
      // The stack is host memory mapped into the guest: the stubs read and
      // junk argument slots with plain copies. uc_mem_write would make
      // Unicorn look for translated code on the page at every call.
      stack_(static_cast<std::uint8_t *>(std::aligned_alloc(kPage, kStackSize))) {
  executed_.assign(image_->InstructionRvas.size(), false);
  // instruction_index_[o]: how many instructions start before map_first_ + o,
  // over the mapped pages and one past their end.
  map_first_ = load_address_ & ~(kPage - 1);
  const std::uint32_t lead = load_address_ - map_first_;
  const std::size_t span = ((std::size_t{lead} + image_->SizeOfImage() + kPage - 1) & ~std::size_t{kPage - 1}) + 1;
  instruction_index_.resize(span);
  std::size_t next = 0;
  for (std::size_t offset = 0; offset < span; ++offset) {
    while (next < image_->InstructionRvas.size() &&
           std::size_t{lead} + image_->InstructionRvas[next] < offset) {
      ++next;
    }
    instruction_index_[offset] = static_cast<std::uint32_t>(next);
  }
  // Junk in the whole stack to begin with; each dispatch refills what the
  // one before wrote.
  std::memset(stack_.get(), kStackJunk, kStackSize);
  dirty_from_ = stack_base_;
}

ImageRunner::~ImageRunner() {
  if (uc_ != nullptr) uc_close(uc_);
}

std::unique_ptr<ImageRunner> ImageRunner::Load(const std::string &path, std::string *error,
                                               const RunnerOptions &options) {
  auto image = LoadPeImage(path);
  if (!image) {
    const std::string message = llvm::toString(image.takeError());
    if (error) *error = message;
    return nullptr;
  }
  return FromImage(std::move(*image), error, options);
}

std::unique_ptr<ImageRunner> ImageRunner::FromImage(std::unique_ptr<PeImage> image,
                                                    std::string *error,
                                                    const RunnerOptions &options) {
  const std::uint32_t load = options.LoadAddress.value_or(image->ImageBase());
  // The pages the image occupies: it need not start on a page boundary.
  const std::uint64_t first = load & ~std::uint64_t{kPage - 1};
  const std::uint64_t end =
      (std::uint64_t{load} + image->SizeOfImage() + kPage - 1) & ~std::uint64_t{kPage - 1};
  if (end > (std::uint64_t{1} << 32)) {
    if (error) {
      *error = fmt::format("{}: at load address {:#010x} the image ({:#x} bytes) runs past 4 GiB",
                           image->Path(), load, image->SizeOfImage());
    }
    return nullptr;
  }
  auto covers = [&](std::uint64_t start, std::uint64_t size) {
    return start < end && start + size > first;
  };
  const auto harness = std::find_if(kHarnessBases.begin(), kHarnessBases.end(),
                                    [&](std::uint32_t base) { return !covers(base, kHarnessSpan); });
  const auto handle = std::find_if(kFileHandles.begin(), kFileHandles.end(), [&](std::uint32_t h) {
    return !covers(h, kPage) && !(h >= *harness && h < std::uint64_t{*harness} + kHarnessSpan);
  });
  // Unreachable for an image of at most 16 MiB; kept for any future limit.
  if (harness == kHarnessBases.end() || handle == kFileHandles.end()) {
    if (error) *error = fmt::format("{}: no room for the harness beside the image at {:#010x}", image->Path(), load);
    return nullptr;
  }
  if (options.InstructionLimit == 0) {
    if (error) *error = "the instruction limit must be at least 1";
    return nullptr;
  }
  std::unique_ptr<ImageRunner> runner(new ImageRunner(std::move(image), load, *harness, *handle, options));
  if (!runner->MapAndHook(error)) return nullptr;
  return runner;
}

std::unique_ptr<ImageRunner> ImageRunner::LoadOrDie(const std::string &path,
                                                    const RunnerOptions &options) {
  std::string error;
  auto runner = Load(path, &error, options);
  if (!runner) {
    std::fprintf(stderr, "cannot run the image: %s\n", error.c_str());
    std::abort();
  }
  return runner;
}

bool ImageRunner::MapAndHook(std::string *error) {
  auto check = [&](uc_err err, const char *what) {
    if (err != UC_ERR_OK && error) *error = fmt::format("{}: {}", what, uc_strerror(err));
    return err == UC_ERR_OK;
  };
  if (!check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open")) return false;

  // The image, read/execute only: it runs from flash. The pages around it
  // hold zeros, as the flash part would hold something.
  const std::uint32_t map_first = load_address_ & ~(kPage - 1);
  const std::uint64_t map_end =
      (std::uint64_t{load_address_} + image_->SizeOfImage() + kPage - 1) & ~std::uint64_t{kPage - 1};
  const auto image_span = static_cast<std::size_t>(map_end - map_first);
  if (!check(uc_mem_map(uc_, map_first, image_span, UC_PROT_READ | UC_PROT_EXEC), "map image") ||
      !check(uc_mem_write(uc_, load_address_, image_->Memory.data(), image_->Memory.size()),
             "load image")) {
    return false;
  }

  // The PEI Foundation's tables, read-only.
  std::array<std::uint8_t, kPage> tables{};
  auto put = [&](std::uint32_t address, std::uint32_t value) {
    std::memcpy(&tables[address - tables_page_], &value, 4);
  };
  put(pei_services_slot_, services_table_);
  put(services_table_ + 0, 0x20494550);  // "PEI SERV"
  put(services_table_ + 4, 0x56524553);
  put(services_table_ + 8, (1u << 16) | 80);  // revision 1.80
  put(services_table_ + 12, kServicesMembersOffset + 4 * kServiceMembers.size());
  for (std::uint32_t i = 0; i < kServiceMembers.size(); ++i) {
    const std::uint32_t slot = services_table_ + kServicesMembersOffset + 4 * i;
    if (i == kCpuIoMember) {
      put(slot, cpu_io_ppi_);
    } else if (i == kPciCfgMember) {
      put(slot, 0);  // no PCI configuration PPI in this machine
    } else {
      put(slot, service_stubs_ + kStubSize * i);
    }
  }
  for (std::uint32_t i = 0; i < kPpiMembers.size(); ++i) put(cpu_io_ppi_ + 4 * i, ppi_stubs_ + kStubSize * i);
  std::array<std::uint8_t, kPage> stubs;
  stubs.fill(0xC3);  // ret
  std::array<std::uint8_t, kPage> stop;
  stop.fill(0xF4);  // hlt: never reached, emulation stops on arrival

  if (!check(uc_mem_map(uc_, tables_page_, kPage, UC_PROT_READ), "map tables") ||
      !check(uc_mem_write(uc_, tables_page_, tables.data(), kPage), "write tables") ||
      !check(uc_mem_map(uc_, stubs_page_, kPage, UC_PROT_READ | UC_PROT_EXEC), "map stubs") ||
      !check(uc_mem_write(uc_, stubs_page_, stubs.data(), kPage), "write stubs") ||
      !check(uc_mem_map(uc_, return_page_, kPage, UC_PROT_READ | UC_PROT_EXEC), "map return") ||
      !check(uc_mem_write(uc_, return_page_, stop.data(), kPage), "write return") ||
      // The stack as a device, not RAM: Unicorn 2.0.1 sends every store to
      // RAM through its check for self-modifying code, which allocates and
      // frees a tree each time, and was a third of a dispatch's cost. A store
      // to a device goes straight to StackStore.
      !check(uc_mmio_map(uc_, stack_base_, kStackSize, &Hooks::StackLoad, this, &Hooks::StackStore,
                         this), "map stack")) {
    return false;
  }

  // Hooks stay narrow: each covers only the range it watches, so the code
  // of the image runs at full speed between CPU I/O calls. The stack write
  // hook stays even though StackStore sees every store: only the hook sees
  // the eip of the store. Translations live as long as the engine: a
  // profile of a whole diff shows code generation under 0.1 %.
  uc_hook h;
  const std::uint64_t image_end = map_end - 1;
  return check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Hooks::Block), this,
                           map_first, image_end), "hook blocks") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::Stub), this,
                           stubs_page_, stubs_page_ + kPage - 1), "hook stubs") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Hooks::StackWrite),
                           this, stack_base_, stack_base_ + kStackSize - 1), "hook stack") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Hooks::TablesRead),
                           this, tables_page_, tables_page_ + kPage - 1), "hook tables") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Hooks::Invalid),
                           this, 1, 0), "hook invalid") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(&Hooks::In), this, 1, 0,
                           UC_X86_INS_IN), "hook in") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(&Hooks::Out), this, 1, 0,
                           UC_X86_INS_OUT), "hook out") &&
         check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Hooks::Interrupt), this,
                           1, 0), "hook interrupts");
}

std::uint8_t *ImageRunner::StackAt(std::uint32_t address) { return stack_.get() + (address - stack_base_); }

void ImageRunner::ResetCoverage() { executed_.assign(executed_.size(), false); }

void ImageRunner::Fault(std::string message, std::string access, std::optional<std::uint32_t> eip) {
  if (faults_.empty()) {
    const std::uint32_t at = eip.value_or(Reg(uc_, UC_X86_REG_EIP));
    site_ = FaultSite{at, DescribeInstruction(at), std::move(access)};
  }
  faults_.push_back(std::move(message));
  uc_emu_stop(uc_);
}

std::string ImageRunner::DescribeInstruction(std::uint32_t eip) const {
  if (eip < load_address_ || eip - load_address_ >= image_->SizeOfImage()) {
    return fmt::format("(outside the image: {})", DescribeAddress(eip));
  }
  return DisassembleAt(*image_, eip - load_address_, eip);
}

std::uint32_t ImageRunner::InstructionBefore(std::uint32_t eip) const {
  const std::uint32_t rva = eip - load_address_;
  const auto &rvas = image_->InstructionRvas;
  const auto after = std::lower_bound(rvas.begin(), rvas.end(), rva);
  if (eip < load_address_ || rva > image_->SizeOfImage() || after == rvas.begin()) return eip;
  return load_address_ + *(after - 1);
}

std::optional<std::uint8_t> ImageRunner::OpcodeAt(std::uint32_t eip) const {
  std::uint32_t rva = eip - load_address_;
  if (eip < load_address_ || rva >= image_->Memory.size()) return std::nullopt;
  if (image_->Memory[rva] == 0x66 && rva + 1 < image_->Memory.size()) ++rva;  // operand size
  return image_->Memory[rva];
}

std::uint32_t ImageRunner::PortInstructionInBlock() const {
  for (std::size_t i = block_first_; i < block_last_; ++i) {
    const std::uint32_t eip = load_address_ + image_->InstructionRvas[i];
    const std::uint8_t op = OpcodeAt(eip).value_or(0);
    if ((op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF)) return eip;
  }
  return Reg(uc_, UC_X86_REG_EIP);
}

std::uint32_t ImageRunner::CallSite(std::uint32_t esp) const {
  // The return address on top of the stack follows the call.
  std::uint32_t return_address = 0;
  if (esp < stack_base_ || esp + 4 > stack_base_ + kStackSize) return return_address;
  std::memcpy(&return_address, stack_.get() + (esp - stack_base_), 4);
  return InstructionBefore(return_address);
}

std::string ImageRunner::DescribeAddress(std::uint64_t address) const {
  if (address >= load_address_ && address < std::uint64_t{load_address_} + image_->SizeOfImage()) {
    return fmt::format("{:#010x}, inside the image", address);
  }
  if (address == pei_services_slot_) return fmt::format("{:#010x}, the PeiServices pointer", address);
  if (address >= services_table_ && address < services_table_ + kServicesMembersOffset) {
    return fmt::format("{:#010x}, EFI_PEI_SERVICES.Hdr", address);
  }
  const std::uint32_t members = services_table_ + kServicesMembersOffset;
  if (address >= members && address < members + 4 * kServiceMembers.size()) {
    return fmt::format("{:#010x}, EFI_PEI_SERVICES.{}", address,
                       kServiceMembers[(address - members) / 4]);
  }
  if (address >= cpu_io_ppi_ && address < cpu_io_ppi_ + 4 * kPpiMembers.size()) {
    return fmt::format("{:#010x}, EFI_PEI_CPU_IO_PPI.{}", address,
                       OpName(kPpiMembers[(address - cpu_io_ppi_) / 4]));
  }
  if (address >= file_handle_ && address < file_handle_ + kPage) {
    return fmt::format("{:#010x}, through the FileHandle", address);
  }
  if (address >= tables_page_ && address < tables_page_ + kPage) {
    return fmt::format("{:#010x}, the PEI Foundation's tables", address);
  }
  return fmt::format("{:#010x}", address);
}

void ImageRunner::OnStub(std::uint32_t address) {
  std::uint32_t esp = 0, eflags = 0;
  std::array<int, 2> read_regs = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
  std::array<void *, 2> read_values = {&esp, &eflags};
  uc_reg_read_batch(uc_, read_regs.data(), read_values.data(), 2);
  // A fault here is the call's: it is reported where the image made it.
  const std::uint32_t call = CallSite(esp);
  if (address >= service_stubs_) {
    const std::uint32_t index = (address - service_stubs_) / kStubSize;
    const char *name = index < kServiceMembers.size() ? kServiceMembers[index] : "?";
    Fault(fmt::format("called PEI service {}", name),
          fmt::format("call of EFI_PEI_SERVICES.{}", name), call);
    return;
  }
  const std::uint32_t index = (address - ppi_stubs_) / kStubSize;
  if (index >= kPpiMembers.size()) {
    Fault(fmt::format("jumped into the stub page at {:#010x}", address), "", call);
    return;
  }
  const IoOp op = kPpiMembers[index];
  // Formatted only for a fault: this runs on every CPU I/O call.
  auto access = [op] { return fmt::format("call of EFI_PEI_CPU_IO_PPI.{}", OpName(op)); };
  if ((eflags & kEflagsDf) != 0) {
    Fault(fmt::format("called {} with the direction flag set", OpName(op)), access(), call);
    return;
  }
  // cdecl: [esp] return address, then PeiServices, This, Address (two
  // dwords, low first), Data.
  std::array<std::uint32_t, 7> args{};
  // The argument slots are read and junked in the host copy of the stack:
  // they must lie inside it, whatever esp a faulty image calls with.
  if (esp < stack_base_ || esp + sizeof args > stack_base_ + kStackSize) {
    Fault(fmt::format("called {} with esp {:#010x}, off the stack", OpName(op), esp), access(), call);
    return;
  }
  std::memcpy(args.data(), StackAt(esp), sizeof args);
  const std::uint64_t port = std::uint64_t{args[4]} << 32 | args[3];
  std::uint64_t data = args[5];
  if (op == IoOp::kIoWrite64 || op == IoOp::kMemWrite64) data |= std::uint64_t{args[6]} << 32;
  instructions_to_last_access_ = instructions_;

  if (args[1] != pei_services_slot_) {
    Fault(fmt::format("called {} with PeiServices {:#010x}, not {:#010x}", OpName(op), args[1],
                      pei_services_slot_), access(), call);
  }
  if (args[2] != cpu_io_ppi_) {
    Fault(fmt::format("called {} with This {:#010x}, not the PPI at {:#010x}", OpName(op),
                      args[2], cpu_io_ppi_), access(), call);
  }
  if (!IsPermittedMember(op)) {
    model_->RecordOtherCall(op, port, data);
    Fault(fmt::format("called CPU I/O member {}", OpName(op)), access(), call);
    return;
  }

  // Junk for everything the convention lets a callee clobber: registers in
  // one batch, argument slots straight into the host copy of the stack.
  auto next_junk = [this] {
    junk_ ^= junk_ << 13;
    junk_ ^= junk_ >> 17;
    junk_ ^= junk_ << 5;
    return junk_;
  };
  std::uint32_t eax = next_junk();
  if (op == IoOp::kIoRead8) {
    eax = (eax & ~0xFFu) | static_cast<std::uint8_t>(model_->Read(op, port));
  } else {
    const std::uint64_t mask = OpWidthBits(op) == 32 ? 0xFFFFFFFFu : (1u << OpWidthBits(op)) - 1;
    model_->Write(op, port, data & mask);
  }
  std::array<std::uint32_t, 4> values = {
      eax, next_junk(), next_junk(),
      (eflags & ~kEflagsArithmetic) | (next_junk() & kEflagsArithmetic)};
  std::array<int, 4> regs = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EFLAGS};
  std::array<void *, 4> pointers = {&values[0], &values[1], &values[2], &values[3]};
  uc_reg_write_batch(uc_, regs.data(), pointers.data(), static_cast<int>(regs.size()));
  std::array<std::uint32_t, 5> slots{};
  const std::size_t arg_slots = op == IoOp::kIoRead8 ? 4 : 5;
  for (std::size_t i = 0; i < arg_slots; ++i) slots[i] = next_junk();
  std::memcpy(StackAt(esp + 4), slots.data(), 4 * arg_slots);
}

DispatchResult ImageRunner::Dispatch(ChipsetModel &model) {
  model_ = &model;
  faults_.clear();
  site_.reset();
  no_return_ = false;
  instructions_ = 0;
  instructions_to_last_access_ = 0;
  lowest_write_ = entry_esp_;
  junk_ = 0x9E3779B9;
  const std::size_t first_access = model.Trace().size();

  // A fresh stack of junk, so nothing the image reads there is left over
  // from an earlier dispatch, topped by the caller's frame. Only what the
  // last dispatch wrote needs it again (all of it, the first time).
  std::memset(StackAt(dirty_from_), kStackJunk, entry_esp_ - dirty_from_);
  const std::uint32_t frame[3] = {return_page_, file_handle_, pei_services_slot_};
  std::memcpy(StackAt(entry_esp_), frame, sizeof frame);

  SetReg(uc_, UC_X86_REG_ESP, entry_esp_);
  SetReg(uc_, UC_X86_REG_EBX, kCallerEbx);
  SetReg(uc_, UC_X86_REG_ESI, kCallerEsi);
  SetReg(uc_, UC_X86_REG_EDI, kCallerEdi);
  SetReg(uc_, UC_X86_REG_EBP, kCallerEbp);
  SetReg(uc_, UC_X86_REG_EAX, 0xEAEAEAEA);
  SetReg(uc_, UC_X86_REG_ECX, 0xC0C0C0C0);
  SetReg(uc_, UC_X86_REG_EDX, 0xD0D0D0D0);
  SetReg(uc_, UC_X86_REG_EFLAGS, 0x0002 | 0x0200 | 0x0895);  // DF clear, IF set, flags junk

  const std::uint32_t entry = load_address_ + image_->EntryRva();
  const uc_err err = uc_emu_start(uc_, entry, return_page_, 0, 0);

  DispatchResult result;
  const std::uint32_t eip = Reg(uc_, UC_X86_REG_EIP);
  if (faults_.empty() && err != UC_ERR_OK) {
    // Unicorn stopped it without a hook seeing why: an undefined opcode, a
    // privileged instruction.
    faults_.push_back(fmt::format("emulation stopped: {} at eip {:#010x}", uc_strerror(err), eip));
    site_ = FaultSite{eip, DescribeInstruction(eip), ""};
  } else if (faults_.empty() && eip != return_page_) {
    faults_.push_back(fmt::format("stopped at eip {:#010x}, not at the return", eip));
    site_ = FaultSite{eip, DescribeInstruction(eip), ""};
  }
  if (no_return_) {
    result.End = DispatchEnd::kNoReturn;
  } else if (!faults_.empty()) {
    result.End = DispatchEnd::kFaulted;
  } else {
    result.End = DispatchEnd::kReturned;
    // The ABI at the return: esp past the return address, callee-saved
    // registers intact, DF clear; and EFI_SUCCESS, which the module returns
    // on every path.
    auto expect_reg = [&](int reg, const char *name, std::uint32_t want) {
      const std::uint32_t got = Reg(uc_, reg);
      if (got != want) faults_.push_back(fmt::format("returned with {} {:#010x}, not {:#010x}", name, got, want));
    };
    expect_reg(UC_X86_REG_ESP, "esp", entry_esp_ + 4);
    expect_reg(UC_X86_REG_EBX, "ebx", kCallerEbx);
    expect_reg(UC_X86_REG_ESI, "esi", kCallerEsi);
    expect_reg(UC_X86_REG_EDI, "edi", kCallerEdi);
    expect_reg(UC_X86_REG_EBP, "ebp", kCallerEbp);
    if ((Reg(uc_, UC_X86_REG_EFLAGS) & kEflagsDf) != 0) faults_.push_back("returned with DF set");
    result.Status = Reg(uc_, UC_X86_REG_EAX);
    if (result.Status != 0) faults_.push_back(StatusFault(result.Status));
  }
  if (result.End != DispatchEnd::kReturned) result.Site = std::move(site_);
  result.Trace.assign(model.Trace().begin() + static_cast<long>(first_access), model.Trace().end());
  result.Faults = std::move(faults_);
  result.Instructions = instructions_;
  result.InstructionsToLastAccess = instructions_to_last_access_;
  result.StackBytes = entry_esp_ - lowest_write_;
  dirty_from_ = lowest_write_;
  model_ = nullptr;
  faults_.clear();
  site_.reset();
  return result;
}

}  // namespace s3wake
