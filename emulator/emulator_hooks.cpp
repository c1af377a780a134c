// The image and the harness mapped into Unicorn, and the hooks that watch
// them: every breach of the contract the hardware can see (a write outside
// the image's stack or below its esp, a read of the tables beyond what the module may read,
// an unmapped or protected access, in, out, an interrupt) stops the
// dispatch with a fault at the instruction that made it.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "emulator/image_runner.h"
#include "emulator/pei_contract.h"
#include "support/error.h"
#include "support/text.h"

namespace s3wake {
namespace {

BreachKind MemoryBreach(uc_mem_type type) {
  switch (type) {
    case UC_MEM_WRITE_UNMAPPED: case UC_MEM_WRITE_PROT: return BreachKind::kMemoryWrite;
    case UC_MEM_FETCH_UNMAPPED: case UC_MEM_FETCH_PROT: return BreachKind::kMemoryFetch;
    default: return BreachKind::kMemoryRead;
  }
}

}  // namespace

// Unicorn calls back through plain functions; these forward to the runner.
struct ImageRunner::Hooks {
  static void Block(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const auto [first, last] = self->code_.InstructionsIn(address, size);
    self->block_first_ = first;
    self->block_last_ = last;
    const CodeMap::BlockFacts facts = self->code_.Block(address, size);
    self->block_stores_ = facts.StoresBesidesPushes;
    if (self->stepping_) {  // Step counts each instruction, and stops before bytes of no instruction
      if (facts.Undecodable && !self->undefined_at_) self->undefined_at_ = facts.Undecodable;
      return;
    }
    // Bytes the decoder takes for no instruction are not run: at the start
    // of the block, stopped now; further in, the block is run one
    // instruction at a time, and Step stops before them.
    if (const auto bad = facts.Undecodable) {
      if (*bad == address) {
        self->Undefined(*bad);
      } else if (!self->limit_block_) {
        self->limit_block_ = static_cast<std::uint32_t>(address);
        self->undefined_at_ = *bad;
        uc_emu_stop(uc);
      }
      return;
    }
    // A block that would run past the limit is stopped before its first
    // instruction; Dispatch then runs it one instruction at a time up to
    // the limit.
    if (self->instructions_ + (last - first) > self->instruction_limit_) {
      if (!self->limit_block_) {
        self->limit_block_ = static_cast<std::uint32_t>(address);
        uc_emu_stop(uc);
      }
      return;
    }
    self->MarkExecuted(first, last);
    self->instructions_ += last - first;
  }

  // Each instruction of the image, only while the block that reaches the
  // limit runs: the one past the limit is stopped before it runs.
  static void Step(uc_engine *, std::uint64_t address, std::uint32_t size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    if (self->no_return_) return;
    if (self->undefined_at_ == address) {
      self->Undefined(*self->undefined_at_);
      return;
    }
    if (self->instructions_ >= self->instruction_limit_) {
      self->no_return_ = true;
      self->Fault(Breach{BreachKind::kNoReturn, {}, GuestRegion::kOther, 0, 0, self->instruction_limit_, 0, {}},
                  static_cast<std::uint32_t>(address));
      return;
    }
    const auto [first, last] = self->code_.InstructionsIn(address, size);
    self->MarkExecuted(first, last);
    self->instructions_ += std::max<std::size_t>(1, last - first);
  }

  static void Stub(uc_engine *, std::uint64_t address, std::uint32_t, void *user) {
    static_cast<ImageRunner *>(user)->OnStub(static_cast<std::uint32_t>(address));
  }

  static std::uint64_t StackLoad(uc_engine *, std::uint64_t offset, unsigned size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    std::uint64_t value = 0;
    if (offset + size <= self->layout_.StackSize && size <= sizeof value) {
      std::memcpy(&value, self->stack_.get() + offset, size);  // little-endian guest and host
    }
    return value;
  }

  static void StackStore(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    if (offset + size <= self->layout_.StackSize && size <= sizeof value) std::memcpy(self->stack_.get() + offset, &value, size);
  }

  static void StackWrite(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const auto start = static_cast<std::uint32_t>(address);
    if (start + static_cast<std::uint32_t>(size) > self->entry_esp_) {
      self->Fault(self->At(BreachKind::kCallerFrameWrite, start, static_cast<std::uint32_t>(size)));
    } else if (self->block_stores_) {
      // The store is made before the instruction sets esp: a push's store
      // lies below the esp Unicorn still holds, and at or above the one
      // the push leaves. In a block of no other stores there is nothing to
      // ask (reading a register from a hook costs a tenth of a dispatch).
      const std::uint32_t esp = self->Reg(UC_X86_REG_ESP);
      auto offset = [&](std::uint32_t a) { return std::int64_t{a} - self->entry_esp_; };
      if (WritesBelowEsp(offset(start), offset(esp)) && !self->code_.Pushes(self->Reg(UC_X86_REG_EIP))) {
        Breach b = self->At(BreachKind::kWriteBelowEsp, start, static_cast<std::uint32_t>(size));
        b.Value = esp;
        self->Fault(std::move(b));
      }
    }
    self->lowest_write_ = std::min(self->lowest_write_, start);
  }

  static void TablesRead(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const auto at = static_cast<std::uint32_t>(address);
    if (PermittedTableRead(self->layout_, at, size)) return;
    self->Fault(self->At(BreachKind::kTableRead, at, static_cast<std::uint32_t>(size)));
  }

  static bool Invalid(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    self->Fault(self->At(MemoryBreach(type), address, static_cast<std::uint32_t>(size)));
    return false;
  }

  // Unicorn 2.0.1 calls the in and out hooks with eip still at the start of
  // the block, and the interrupt hook with eip past `int n`: the site is
  // found from the code (fault_site.h).
  static std::uint32_t In(uc_engine *, std::uint32_t port, int size, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const std::uint32_t eip =
        self->code_.PortInstruction(self->block_first_, self->block_last_).value_or(self->Reg(UC_X86_REG_EIP));
    self->Fault(Breach{BreachKind::kInInstruction, {}, GuestRegion::kOther, port, 0, 0,
                       static_cast<std::uint32_t>(size), {}},
                eip);
    return 0xFFFFFFFF;
  }

  static void Out(uc_engine *, std::uint32_t port, int size, std::uint32_t value, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    const std::uint32_t eip =
        self->code_.PortInstruction(self->block_first_, self->block_last_).value_or(self->Reg(UC_X86_REG_EIP));
    self->Fault(Breach{BreachKind::kOutInstruction, {}, GuestRegion::kOther, port, 0, value,
                       static_cast<std::uint32_t>(size), {}},
                eip);
  }

  static void Interrupt(uc_engine *, std::uint32_t number, void *user) {
    auto *self = static_cast<ImageRunner *>(user);
    self->Fault(Breach{BreachKind::kInterrupt, {}, GuestRegion::kOther, 0, 0, number, 0, {}},
                self->code_.TrapSite(self->Reg(UC_X86_REG_EIP)));
  }
};

void ImageRunner::Undefined(std::uint32_t eip) {
  Breach stopped;
  stopped.Kind = BreachKind::kEmulationStopped;
  stopped.Detail = uc_strerror(UC_ERR_INSN_INVALID);  // as Unicorn words the opcodes it refuses itself
  Fault(std::move(stopped), eip);
}

int ImageRunner::RunToTheLimit(std::uint32_t from) {
  // Unicorn puts a code hook's call into code as it translates it: the
  // image's translations are dropped before and after, so that only this
  // run pays for a call per instruction.
  const std::uint64_t first = layout_.MapFirst, end = std::uint64_t{layout_.MapLast} + 1;
  uc_hook step;
  uc_err err = uc_hook_add(uc_, &step, UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::Step), this, first, end - 1);
  if (err != UC_ERR_OK) return err;
  uc_ctl_remove_cache(uc_, first, end);
  stepping_ = true;
  err = uc_emu_start(uc_, from, layout_.ReturnPage, 0, 0);
  stepping_ = false;
  uc_hook_del(uc_, step);
  uc_ctl_remove_cache(uc_, first, end);
  return err;
}

llvm::Error ImageRunner::MapAndHook() {
  // The first step Unicorn refuses, named, and the one error of the whole.
  std::string failed;
  auto check = [&](uc_err err, const char *what) {
    if (err != UC_ERR_OK && failed.empty()) failed = fmt::format("{}: {}", what, uc_strerror(err));
    return err == UC_ERR_OK;
  };
  auto result = [&](bool ok) { return ok ? llvm::Error::success() : BadInput(failed); };
  if (!check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open")) return result(false);

  // The image, read/execute only: it runs from flash. The pages around it
  // hold zeros, as the flash part would hold something.
  const std::size_t image_span = std::size_t{layout_.MapLast} - layout_.MapFirst + 1;
  const std::array<std::uint8_t, kPage> tables = TablesPage(layout_);
  std::array<std::uint8_t, kPage> stubs;
  stubs.fill(0xC3);  // ret
  std::array<std::uint8_t, kPage> stop;
  stop.fill(0xF4);  // hlt: never reached, emulation stops on arrival
  if (!check(uc_mem_map(uc_, layout_.MapFirst, image_span, UC_PROT_READ | UC_PROT_EXEC), "map image") ||
      !check(uc_mem_write(uc_, layout_.LoadAddress, image_->Memory.data(), image_->Memory.size()), "load image") ||
      !check(uc_mem_map(uc_, layout_.TablesPage, kPage, UC_PROT_READ), "map tables") ||
      !check(uc_mem_write(uc_, layout_.TablesPage, tables.data(), kPage), "write tables") ||
      !check(uc_mem_map(uc_, layout_.StubsPage, kPage, UC_PROT_READ | UC_PROT_EXEC), "map stubs") ||
      !check(uc_mem_write(uc_, layout_.StubsPage, stubs.data(), kPage), "write stubs") ||
      !check(uc_mem_map(uc_, layout_.ReturnPage, kPage, UC_PROT_READ | UC_PROT_EXEC), "map return") ||
      !check(uc_mem_write(uc_, layout_.ReturnPage, stop.data(), kPage), "write return") ||
      // The stack as a device, not RAM: Unicorn 2.0.1 sends every store to
      // RAM through its check for self-modifying code, which allocates and
      // frees a tree each time, and was a third of a dispatch's cost. A store
      // to a device goes straight to StackStore.
      !check(uc_mmio_map(uc_, layout_.StackBase, layout_.StackSize, &Hooks::StackLoad, this, &Hooks::StackStore, this),
             "map stack")) {
    return result(false);
  }

  // Hooks stay narrow: each covers only the range it watches, so the code
  // of the image runs at full speed between CPU I/O calls. The stack write
  // hook stays even though StackStore sees every store: only the hook sees
  // the eip of the store. Translations live as long as the engine: a
  // profile of a whole diff shows code generation under 0.1 %.
  uc_hook h;
  auto hook = [&](int type, void *callback, std::uint64_t begin, std::uint64_t end, const char *what) {
    return check(uc_hook_add(uc_, &h, type, callback, this, begin, end), what);
  };
  auto insn = [&](void *callback, int instruction, const char *what) {
    return check(uc_hook_add(uc_, &h, UC_HOOK_INSN, callback, this, 1, 0, instruction), what);
  };
  return result(hook(UC_HOOK_BLOCK, reinterpret_cast<void *>(&Hooks::Block), layout_.MapFirst, layout_.MapLast,
              "hook blocks") &&
         hook(UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::Stub), layout_.StubsPage, layout_.StubsPage + kPage - 1,
              "hook stubs") &&
         hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Hooks::StackWrite), layout_.StackBase,
              layout_.StackBase + layout_.StackSize - 1, "hook stack") &&
         hook(UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Hooks::TablesRead), layout_.TablesPage,
              layout_.TablesPage + kPage - 1, "hook tables") &&
         hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Hooks::Invalid), 1, 0, "hook invalid") &&
         insn(reinterpret_cast<void *>(&Hooks::In), UC_X86_INS_IN, "hook in") &&
         insn(reinterpret_cast<void *>(&Hooks::Out), UC_X86_INS_OUT, "hook out") &&
         hook(UC_HOOK_INTR, reinterpret_cast<void *>(&Hooks::Interrupt), 1, 0, "hook interrupts"));
}

}  // namespace s3wake
