// The PEI Foundation's side of the contract, as the emulator plays it: the
// services table and the CPU I/O PPI laid out as the PI headers in
// platform/ declare them (each layout checked against those headers at
// compile time), which members the module may touch, and what a caller
// checks when the module returns.
#ifndef EMULATOR_PEI_CONTRACT_H_
#define EMULATOR_PEI_CONTRACT_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "chipset_model/io_access.h"
#include "emulator/guest_layout.h"

namespace s3wake {

// EFI_PEI_SERVICES on IA-32: the 24-byte header, then four-byte members in
// this order.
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

// EFI_PEI_CPU_IO_PPI on IA-32: four-byte members in this order.
constexpr std::array<IoOp, 20> kPpiMembers = {
    IoOp::kMemRead,    IoOp::kMemWrite,   IoOp::kIoRead,     IoOp::kIoWrite,
    IoOp::kIoRead8,    IoOp::kIoRead16,   IoOp::kIoRead32,   IoOp::kIoRead64,
    IoOp::kIoWrite8,   IoOp::kIoWrite16,  IoOp::kIoWrite32,  IoOp::kIoWrite64,
    IoOp::kMemRead8,   IoOp::kMemRead16,  IoOp::kMemRead32,  IoOp::kMemRead64,
    IoOp::kMemWrite8,  IoOp::kMemWrite16, IoOp::kMemWrite32, IoOp::kMemWrite64};

// The members the module calls; any other is a breach.
constexpr bool IsPermittedMember(IoOp op) {
  return op == IoOp::kIoRead8 || op == IoOp::kIoWrite8 || op == IoOp::kIoWrite16 || op == IoOp::kIoWrite32;
}

// The read-only page of the PEI Foundation's data: the PeiServices slot,
// the services table (every member a stub of its own, CpuIo the PPI, PciCfg
// none) and the PPI (every member a stub of its own).
std::array<std::uint8_t, kPage> TablesPage(const GuestLayout &layout);

// Whether a read of `size` bytes at `at` in the tables page is one the
// contract allows: the PeiServices pointer, the CpuIo member, and the
// permitted members of the PPI, each as a whole four-byte slot.
bool PermittedTableRead(const GuestLayout &layout, std::uint32_t at, int size);

// A callee may overwrite whatever lies below the stack pointer (an interrupt
// handler, a CPU I/O member's own frame), so the module may keep nothing
// there: a write that starts below esp as the writing instruction leaves it
// breaks the contract (a push or call stores at the very esp it sets). One
// rule for the emulator, on numbers, and for the prover, on bit-vector terms
// (whose `<` is signed): `write` and `esp` are offsets from the entry esp.
template <typename Offset>
auto WritesBelowEsp(const Offset &write, const Offset &esp) {
  return write < esp;
}

// Callee-saved registers as the caller leaves them, to be found again at
// the return.
constexpr std::uint32_t kCallerEbx = 0xB0B0B0B0, kCallerEsi = 0x51515151;
constexpr std::uint32_t kCallerEdi = 0xD1D1D1D1, kCallerEbp = 0xB9B9B9B9;
constexpr std::uint32_t kEflagsDf = 1u << 10;
constexpr std::uint32_t kEflagsArithmetic = 0x08D5;  // CF PF AF ZF SF OF
// What the caller leaves in the scratch registers and flags at the entry:
// junk, but the same junk every dispatch, so a run can be replayed.
constexpr std::uint32_t kCallerEax = 0xEAEAEAEA, kCallerEcx = 0xC0C0C0C0, kCallerEdx = 0xD0D0D0D0;
constexpr std::uint32_t kCallerEflags = 0x0002 | 0x0200 | 0x0895;  // DF clear, IF set, flags junk
constexpr std::uint8_t kStackJunk = 0xA5;  // every stack byte the dispatch has not written

// The junk a CPU I/O call leaves, drawn from one xorshift stream that starts
// afresh at every dispatch: eax (above the byte an IoRead8 returns), ecx,
// edx, the arithmetic flags, then each argument slot (four for an IoRead8,
// five for a write). The prover takes the same draws to name the machine a
// dispatch replays.
constexpr std::uint32_t kJunkSeed = 0x9E3779B9;
struct CallJunk {
  std::uint32_t Eax = 0, Ecx = 0, Edx = 0, Flags = 0;  // Flags: only the kEflagsArithmetic bits count
  std::array<std::uint32_t, 5> Slots{};
  std::size_t SlotCount = 0;
};
inline std::uint32_t NextJunk(std::uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}
// One call's junk from a stream of draws (`next` gives the next one).
template <typename Next>
CallJunk TakeCallJunk(Next &&next, bool read8) {
  CallJunk j;
  j.Eax = next();
  j.Ecx = next();
  j.Edx = next();
  j.Flags = next();
  j.SlotCount = read8 ? 4 : 5;
  for (std::size_t i = 0; i < j.SlotCount; ++i) j.Slots[i] = next();
  return j;
}
inline CallJunk DrawCallJunk(std::uint32_t &state, bool read8) {
  return TakeCallJunk([&state] { return NextJunk(state); }, read8);
}

}  // namespace s3wake

#endif  // EMULATOR_PEI_CONTRACT_H_
