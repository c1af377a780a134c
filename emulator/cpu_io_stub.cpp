// The callee side of every call the image makes into the PEI Foundation's
// tables: a PEI service is a breach; a CPU I/O member is checked (DF clear,
// PeiServices and This as handed out, a member the module may call),
// carried out on the chipset model, and then leaves junk in everything the
// calling convention lets a callee clobber: eax above the result, ecx, edx,
// the arithmetic flags and the argument slots.
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "emulator/image_runner.h"
#include "emulator/pei_contract.h"

namespace s3wake {

void ImageRunner::OnStub(std::uint32_t address) {
  std::uint32_t esp = 0, eflags = 0;
  std::array<int, 2> read_regs = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
  std::array<void *, 2> read_values = {&esp, &eflags};
  uc_reg_read_batch(uc_, read_regs.data(), read_values.data(), 2);
  // A fault here is the call's: it is reported where the image made it.
  // Found only for a fault: the search runs on the code's sweep.
  auto call = [&] { return CallSite(esp); };
  if (address >= layout_.ServiceStubs) {
    const std::uint32_t index = (address - layout_.ServiceStubs) / kStubSize;
    const char *name = index < kServiceMembers.size() ? kServiceMembers[index] : "?";
    Fault(Breach{BreachKind::kPeiServiceCalled, name, GuestRegion::kOther, 0, 0, 0, 0, {}}, call());
    return;
  }
  const std::uint32_t index = (address - layout_.PpiStubs) / kStubSize;
  if (index >= kPpiMembers.size()) {
    Fault(Breach{BreachKind::kStubPageJump, {}, GuestRegion::kOther, address, 0, 0, 0, {}}, call());
    return;
  }
  const IoOp op = kPpiMembers[index];
  // Made only for a fault: this runs on every CPU I/O call.
  auto breach = [op](BreachKind kind, std::uint64_t address = 0, std::uint64_t expected = 0) {
    return Breach{kind, OpName(op), GuestRegion::kOther, address, expected, 0, 0, {}};
  };
  if ((eflags & kEflagsDf) != 0) {
    Fault(breach(BreachKind::kCpuIoDirectionFlag), call());
    return;
  }
  // cdecl: [esp] return address, then PeiServices, This, Address (two
  // dwords, low first), Data. The slots are read and junked in the host copy
  // of the stack: they must lie inside it, whatever esp a faulty image calls
  // with.
  std::array<std::uint32_t, 7> args{};
  if (esp < layout_.StackBase || esp + sizeof args > std::uint64_t{layout_.StackBase} + layout_.StackSize) {
    Fault(breach(BreachKind::kCpuIoEspOffStack, esp), call());
    return;
  }
  std::memcpy(args.data(), StackAt(esp), sizeof args);
  const std::uint64_t port = std::uint64_t{args[4]} << 32 | args[3];
  std::uint64_t data = args[5];
  if (op == IoOp::kIoWrite64 || op == IoOp::kMemWrite64) data |= std::uint64_t{args[6]} << 32;
  instructions_to_last_access_ = instructions_;

  if (args[1] != layout_.PeiServicesSlot) {
    Fault(breach(BreachKind::kCpuIoWrongPeiServices, args[1], layout_.PeiServicesSlot), call());
  }
  if (args[2] != layout_.CpuIoPpi) {
    Fault(breach(BreachKind::kCpuIoWrongThis, args[2], layout_.CpuIoPpi), call());
  }
  if (!IsPermittedMember(op)) {
    model_->RecordOtherCall(op, port, data);
    Fault(breach(BreachKind::kCpuIoMemberForbidden), call());
    return;
  }

  // The stream starts afresh every dispatch: its first draws are a table.
  const CallJunk junk = TakeCallJunk(
      [this] { return junk_drawn_ < junk_table_.size() ? junk_table_[junk_drawn_++] : NextJunk(junk_); },
      op == IoOp::kIoRead8);
  std::uint32_t eax = junk.Eax;
  if (op == IoOp::kIoRead8) {
    eax = (eax & ~0xFFu) | static_cast<std::uint8_t>(model_->Read(op, port));
  } else {
    const std::uint64_t mask = OpWidthBits(op) == 32 ? 0xFFFFFFFFu : (1u << OpWidthBits(op)) - 1;
    model_->Write(op, port, data & mask);
  }
  // Registers in one batch, argument slots straight into the host copy of
  // the stack.
  std::array<std::uint32_t, 4> values = {eax, junk.Ecx, junk.Edx,
                                         (eflags & ~kEflagsArithmetic) | (junk.Flags & kEflagsArithmetic)};
  std::array<int, 4> regs = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EFLAGS};
  std::array<void *, 4> pointers = {&values[0], &values[1], &values[2], &values[3]};
  uc_reg_write_batch(uc_, regs.data(), pointers.data(), static_cast<int>(regs.size()));
  const std::array<std::uint32_t, 5> &slots = junk.Slots;
  const std::size_t arg_slots = junk.SlotCount;
  std::memcpy(StackAt(esp + 4), slots.data(), 4 * arg_slots);
}

std::uint32_t ImageRunner::CallSite(std::uint32_t esp) const {
  // The return address on top of the stack follows the call.
  std::uint32_t return_address = 0;
  if (esp < layout_.StackBase || esp + 4 > std::uint64_t{layout_.StackBase} + layout_.StackSize) return return_address;
  std::memcpy(&return_address, stack_.get() + (esp - layout_.StackBase), 4);
  return code_.InstructionBefore(return_address);
}

}  // namespace s3wake
