// The engine: a runner for an image at a load address, and one dispatch
// from the entry to the return. The mapping and the hooks are in
// emulator_hooks.cpp.
#include "emulator/image_runner.h"

#include <cstring>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "emulator/pei_contract.h"
#include "support/error.h"

namespace s3wake {
namespace {

void SetReg(uc_engine *uc, int reg, std::uint32_t value) { uc_reg_write(uc, reg, &value); }

}  // namespace

ImageRunner::ImageRunner(std::unique_ptr<PeImage> image, const GuestLayout &layout, const RunnerOptions &options)
    : image_(std::move(image)),
      layout_(layout),
      code_(*image_, layout_),
      instruction_limit_(options.InstructionLimit),
      // The stack is host memory mapped into the guest: the stubs read and
      // junk argument slots with plain copies. uc_mem_write would make
      // Unicorn look for translated code on the page at every call.
      stack_(static_cast<std::uint8_t *>(std::aligned_alloc(kPage, layout_.StackSize))) {
  executed_.assign(image_->InstructionRvas.size(), false);
  std::uint32_t state = kJunkSeed;
  for (std::uint32_t &draw : junk_table_) draw = NextJunk(state);
  junk_after_table_ = state;
  marked_to_.assign(image_->InstructionRvas.size() + 1, 0);
  // Junk in the whole stack to begin with; each dispatch refills what the
  // one before wrote.
  std::memset(stack_.get(), kStackJunk, layout_.StackSize);
  dirty_from_ = dirty_to_ = layout_.StackBase;
}

ImageRunner::~ImageRunner() {
  if (uc_ != nullptr) uc_close(uc_);
}

llvm::Expected<std::unique_ptr<ImageRunner>> ImageRunner::Load(const std::string &path,
                                                               const RunnerOptions &options) {
  auto image = LoadPeImage(path);
  if (!image) return image.takeError();
  return FromImage(std::move(*image), options);
}

llvm::Expected<std::unique_ptr<ImageRunner>> ImageRunner::FromImage(std::unique_ptr<PeImage> image,
                                                                    const RunnerOptions &options) {
  if (options.InstructionLimit == 0) return BadInput("the instruction limit must be at least 1");
  auto layout = LayOutGuest(*image, options.LoadAddress.value_or(image->ImageBase()), options.EntryEsp);
  if (!layout) return layout.takeError();
  std::unique_ptr<ImageRunner> runner(new ImageRunner(std::move(image), *layout, options));
  if (llvm::Error e = runner->MapAndHook()) return std::move(e);
  return runner;
}

std::uint32_t ImageRunner::Reg(int reg) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, reg, &value);
  return value;
}

void ImageRunner::ResetCoverage() {
  executed_.assign(executed_.size(), false);
  marked_to_.assign(marked_to_.size(), 0);
}

void ImageRunner::Fault(Breach breach, std::optional<std::uint32_t> eip) {
  if (breaches_.empty()) site_ = code_.Site(eip.value_or(Reg(UC_X86_REG_EIP)));
  breaches_.push_back(std::move(breach));
  uc_emu_stop(uc_);
}

Breach ImageRunner::At(BreachKind kind, std::uint64_t address, std::uint32_t size) const {
  Breach b;
  b.Kind = kind;
  b.Address = address;
  b.Size = size;
  AddressRegion where = RegionOf(layout_, address);
  b.Region = where.Region;
  b.Member = std::move(where.Member);
  return b;
}

// A machine whose entry esp is not on this runner's stack: nothing ran. A
// runner opened with that esp (RunnerOptions::EntryEsp) has the stack there.
DispatchResult ImageRunner::Refuse(ChipsetModel &model, std::uint32_t esp) {
  DispatchResult result;
  result.End = DispatchEnd::kFaulted;
  Breach stopped;
  stopped.Kind = BreachKind::kEmulationStopped;
  stopped.Detail = fmt::format("entry esp 0x{:08X} is not on the runner's stack 0x{:08X}-0x{:08X}", esp,
                               layout_.StackBase, layout_.StackBase + layout_.StackSize - 1);
  result.Breaches.push_back(std::move(stopped));
  result.Site = code_.Site(layout_.LoadAddress + image_->EntryRva());
  (void)model;
  return result;
}

DispatchResult ImageRunner::Dispatch(ChipsetModel &model) {
  entry_esp_ = model.EntryEsp().value_or(layout_.EntryEsp);
  if (!layout_.OnStack(entry_esp_)) return Refuse(model, entry_esp_);
  model_ = &model;
  breaches_.clear();
  site_.reset();
  no_return_ = false;
  limit_block_.reset();
  undefined_at_.reset();
  instructions_ = 0;
  instructions_to_last_access_ = 0;
  lowest_write_ = entry_esp_;
  junk_ = junk_after_table_;
  junk_drawn_ = 0;
  const std::size_t first_access = model.Trace().size();

  // A fresh stack of junk, so nothing the image reads there is left over
  // from an earlier dispatch, topped by the caller's frame. Only what the
  // last dispatch wrote needs it again (all of it, the first time).
  std::memset(StackAt(dirty_from_), kStackJunk, dirty_to_ - dirty_from_);
  const std::uint32_t frame[3] = {layout_.ReturnPage, layout_.FileHandle, layout_.PeiServicesSlot};
  static_assert(sizeof frame == kCallerFrameBytes, "the caller's frame");
  std::memcpy(StackAt(entry_esp_), frame, sizeof frame);

  SetReg(uc_, UC_X86_REG_ESP, entry_esp_);
  SetReg(uc_, UC_X86_REG_EBX, kCallerEbx);
  SetReg(uc_, UC_X86_REG_ESI, kCallerEsi);
  SetReg(uc_, UC_X86_REG_EDI, kCallerEdi);
  SetReg(uc_, UC_X86_REG_EBP, kCallerEbp);
  SetReg(uc_, UC_X86_REG_EAX, kCallerEax);
  SetReg(uc_, UC_X86_REG_ECX, kCallerEcx);
  SetReg(uc_, UC_X86_REG_EDX, kCallerEdx);
  SetReg(uc_, UC_X86_REG_EFLAGS, kCallerEflags);

  const std::uint32_t entry = layout_.LoadAddress + image_->EntryRva();
  uc_err err = uc_emu_start(uc_, entry, layout_.ReturnPage, 0, 0);
  if (err == UC_ERR_OK && breaches_.empty() && limit_block_) err = static_cast<uc_err>(RunToTheLimit(*limit_block_));

  DispatchResult result;
  const std::uint32_t eip = Reg(UC_X86_REG_EIP);
  if (breaches_.empty() && err != UC_ERR_OK) {
    // Unicorn stopped it without a hook seeing why: an undefined opcode, a
    // privileged instruction.
    Breach stopped;
    stopped.Kind = BreachKind::kEmulationStopped;
    stopped.Detail = uc_strerror(err);
    breaches_.push_back(std::move(stopped));
    site_ = code_.Site(eip);
  } else if (breaches_.empty() && eip != layout_.ReturnPage) {
    breaches_.push_back(Breach{BreachKind::kStoppedBeforeReturn, {}, GuestRegion::kOther, 0, 0, 0, 0, {}});
    site_ = code_.Site(eip);
  }
  if (no_return_) {
    result.End = DispatchEnd::kNoReturn;
  } else if (!breaches_.empty()) {
    result.End = DispatchEnd::kFaulted;
  } else {
    result.End = DispatchEnd::kReturned;
    // The ABI at the return: esp past the return address, callee-saved
    // registers intact, DF clear; and EFI_SUCCESS, which the module returns
    // on every path.
    auto expect_reg = [&](int reg, const char *name, std::uint32_t want) {
      const std::uint32_t got = Reg(reg);
      if (got != want) breaches_.push_back(Breach{BreachKind::kRegisterAtReturn, name, GuestRegion::kOther, 0, want, got, 0, {}});
    };
    expect_reg(UC_X86_REG_ESP, "esp", entry_esp_ + 4);
    expect_reg(UC_X86_REG_EBX, "ebx", kCallerEbx);
    expect_reg(UC_X86_REG_ESI, "esi", kCallerEsi);
    expect_reg(UC_X86_REG_EDI, "edi", kCallerEdi);
    expect_reg(UC_X86_REG_EBP, "ebp", kCallerEbp);
    if ((Reg(UC_X86_REG_EFLAGS) & kEflagsDf) != 0) {
      breaches_.push_back(Breach{BreachKind::kDirectionFlagAtReturn, {}, GuestRegion::kOther, 0, 0, 0, 0, {}});
    }
    result.Status = Reg(UC_X86_REG_EAX);
    if (result.Status != 0) {
      breaches_.push_back(Breach{BreachKind::kStatusNotSuccess, {}, GuestRegion::kOther, 0, 0, result.Status, 0, {}});
    }
  }
  if (result.End != DispatchEnd::kReturned) result.Site = std::move(site_);
  result.Trace.assign(model.Trace().begin() + static_cast<long>(first_access), model.Trace().end());
  result.Breaches = std::move(breaches_);
  result.Instructions = instructions_;
  result.InstructionsToLastAccess = instructions_to_last_access_;
  result.StackBytes = entry_esp_ - lowest_write_;
  dirty_from_ = lowest_write_;
  dirty_to_ = entry_esp_ + kCallerFrameBytes;
  model_ = nullptr;
  breaches_.clear();
  site_.reset();
  return result;
}

std::function<llvm::Expected<std::unique_ptr<ModuleBackend>>()> RunnerMaker(const PeImage &image,
                                                                           const RunnerOptions &options) {
  return [&image, options]() -> llvm::Expected<std::unique_ptr<ModuleBackend>> {
    auto runner = ImageRunner::FromImage(std::make_unique<PeImage>(image), options);
    if (!runner) return runner.takeError();
    return std::unique_ptr<ModuleBackend>(std::move(*runner));
  };
}

}  // namespace s3wake
