// Runs the shipping IA-32 image under CPU emulation (Unicorn), as a PEI
// Foundation would call it, against a ChipsetModel.
//
// The world the image sees is built to be unkind, so that it cannot lean on
// luck: the services table and the CPU I/O PPI are mapped read-only, every
// member of both points at a stub of its own, the FileHandle points at
// unmapped memory, the image is mapped read/execute only, the entry is
// called with esp only 4-byte aligned, and after each CPU I/O call the stub
// leaves junk in eax (above al for IoRead8), ecx, edx, the arithmetic flags
// and its argument slots. Every breach of the contract is a fault:
//   - a write anywhere but the image's own stack below the caller's frame,
//     or below esp there (WritesBelowEsp, pei_contract.h);
//   - a read of the services table other than CpuIo, or of a PPI member
//     other than IoRead8, IoWrite8, IoWrite16 and IoWrite32;
//   - a call of any PEI service or of any other CPU I/O member;
//   - a CPU I/O call with the wrong PeiServices or This, or with DF set;
//   - an in or out instruction, an interrupt, a jump out of the image;
//   - returning with esp, ebx, esi, edi, ebp or DF not as the caller left them.
#ifndef EMULATOR_IMAGE_RUNNER_H_
#define EMULATOR_IMAGE_RUNNER_H_

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chipset_model/module_backend.h"
#include "emulator/fault_site.h"
#include "emulator/guest_layout.h"
#include "emulator/pe_image.h"

struct uc_struct;

namespace s3wake {

// How many instructions of the image a dispatch may run before it "does
// not return", for every verb and every sweep unless told otherwise
// (--max-instructions). The module takes about 200; the limit must stay
// cheap where tens of thousands of dispatches of a looping image each
// spend all of it (check, diff, place).
constexpr std::uint64_t kDefaultInstructionLimit = 10000;

struct RunnerOptions {
  // Where to map the image; its own base when empty. Any address at which
  // the whole image lies below 4 GiB; the harness moves out of its way.
  std::optional<std::uint32_t> LoadAddress;
  // The esp the entry is called with when a machine names none; the
  // harness's own when empty. A machine's entry esp (MachineConfig::EntryEsp)
  // must lie on the stack this places.
  std::optional<std::uint32_t> EntryEsp = std::nullopt;
  // A dispatch still running after this many instructions of the image does
  // not return.
  std::uint64_t InstructionLimit = kDefaultInstructionLimit;
};

class ImageRunner : public ModuleBackend {
 public:
  // The runner for the image at `path`, or why it cannot run: the reader's
  // MalformedInput for a file that lies about itself, bad input otherwise.
  static llvm::Expected<std::unique_ptr<ImageRunner>> Load(const std::string &path,
                                                           const RunnerOptions &options = {});
  // The same for an image already read.
  static llvm::Expected<std::unique_ptr<ImageRunner>> FromImage(std::unique_ptr<PeImage> image,
                                                                const RunnerOptions &options = {});
  ~ImageRunner() override;
  ImageRunner(const ImageRunner &) = delete;
  ImageRunner &operator=(const ImageRunner &) = delete;

  std::string Name() const override { return "Image"; }
  DispatchResult Dispatch(ChipsetModel &model) override;

  // The image as it is laid out in memory to run.
  const PeImage &Loaded() const { return *image_; }
  std::uint32_t LoadAddress() const { return layout_.LoadAddress; }
  // The esp the entry is called with when a machine names none.
  std::uint32_t EntryEsp() const { return layout_.EntryEsp; }

  // Instruction coverage since the last reset: one flag per entry of
  // Loaded().InstructionRvas.
  const std::vector<bool> &Executed() const { return executed_; }
  void ResetCoverage();

 private:
  struct Hooks;
  friend struct Hooks;
  ImageRunner(std::unique_ptr<PeImage> image, const GuestLayout &layout, const RunnerOptions &options);
  llvm::Error MapAndHook();
  // Records a breach and stops the emulation; the first one fixes the site:
  // eip (the current one when not given) and its instruction.
  void Fault(Breach breach, std::optional<std::uint32_t> eip = std::nullopt);
  // A breach at a guest address: what lies there filled in.
  Breach At(BreachKind kind, std::uint64_t address, std::uint32_t size) const;
  // Stops the dispatch at `eip`, whose bytes decode to no instruction.
  void Undefined(std::uint32_t eip);
  // Runs from `from`, the block that would pass the instruction limit, one
  // instruction at a time, up to the limit.
  int RunToTheLimit(std::uint32_t from);  // Unicorn's uc_err
  // The callee side of a call to a stub (cpu_io_stub.cpp).
  void OnStub(std::uint32_t address);
  // The call instruction that pushed the return address at `esp`.
  std::uint32_t CallSite(std::uint32_t esp) const;
  std::uint32_t Reg(int reg) const;  // a guest register, Unicorn's numbering
  std::uint8_t *StackAt(std::uint32_t address) { return stack_.get() + (address - layout_.StackBase); }
  DispatchResult Refuse(ChipsetModel &model, std::uint32_t esp);

  struct FreeDeleter {
    void operator()(std::uint8_t *p) const { std::free(p); }
  };

  std::unique_ptr<PeImage> image_;
  GuestLayout layout_;
  CodeMap code_;
  std::uint64_t instruction_limit_;
  // The stack the last dispatch wrote, from its lowest write to the top of
  // the caller's frame.
  std::uint32_t dirty_from_ = 0, dirty_to_ = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> stack_;  // mapped at the guest's stack
  uc_struct *uc_ = nullptr;
  std::vector<bool> executed_;
  // marked_to_[i]: the instructions from i up to this one are marked
  // executed already. A block runs thousands of times a sweep; it is
  // marked once.
  std::vector<std::uint32_t> marked_to_;
  void MarkExecuted(std::size_t first, std::size_t last) {
    if (marked_to_[first] >= last) return;
    for (std::size_t i = first; i < last; ++i) executed_[i] = true;
    marked_to_[first] = static_cast<std::uint32_t>(last);
  }

  // State of the dispatch in progress.
  ChipsetModel *model_ = nullptr;
  std::vector<Breach> breaches_;
  std::optional<FaultSite> site_;
  bool no_return_ = false;
  std::optional<std::uint32_t> limit_block_;  // the block that would pass the limit, or holds undefined_at_
  std::optional<std::uint32_t> undefined_at_;  // bytes in that block that decode to no instruction
  bool stepping_ = false;                     // RunToTheLimit is running it
  std::size_t block_first_ = 0, block_last_ = 0;  // the running block's instructions
  bool block_stores_ = true;  // it may store besides pushing (CodeMap::BlockFacts)
  std::uint64_t instructions_ = 0;
  std::uint64_t instructions_to_last_access_ = 0;
  std::uint32_t entry_esp_ = 0;  // this dispatch's
  std::uint32_t lowest_write_ = 0;
  // The junk stream: its first draws, made once, then xorshift from the
  // state after them.
  std::array<std::uint32_t, 256> junk_table_{};
  std::size_t junk_drawn_ = 0;
  std::uint32_t junk_after_table_ = 0;
  std::uint32_t junk_ = 0;
};

// What a sweep (sweep/sweep_runner.h) makes one runner of `image` with, once
// per worker; `image` must outlive the sweep.
std::function<llvm::Expected<std::unique_ptr<ModuleBackend>>()> RunnerMaker(const PeImage &image,
                                                                           const RunnerOptions &options = {});

}  // namespace s3wake

#endif  // EMULATOR_IMAGE_RUNNER_H_
