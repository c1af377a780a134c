// Size, dispatch cost and stack of each image build, measured by running it
// under the emulator. Counts are deterministic; the shipped build must stay
// within its budgets, or this exits non-zero.
//
//   image_benchmark <label>=<image.efi>[:shipped] ...
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/image_runner.h"

namespace {

using namespace s3wake;

// Budgets of the shipped image.
constexpr std::uint64_t kMaxCodeBytes = 260;
// A figure equal to its budget passes: Mark and the exit check both test with >, so 204
// instructions are accepted and 205 are not.
constexpr std::uint64_t kMaxInstructionsToSleep = 204;
constexpr std::uint32_t kMaxStackBytes = 64;
constexpr std::uint64_t kMaxFileBytes = 800;

// One image's results over the three dispatches of Measure: the two instruction counts come from
// one dispatch each, the stack is the deepest of all three.
struct Figures {
  std::uint64_t file_bytes = 0, code_bytes = 0;
  std::uint64_t normal_boot = 0, to_sleep = 0;
  std::uint32_t stack = 0;
};

MachineConfig Machine(std::uint8_t sleep_type_byte, std::uint8_t board) {
  MachineConfig m;
  m.SleepTypeByte = sleep_type_byte;
  m.BoardStatus = board;
  return m;
}

// Returns false when any dispatch breaks its contract, yet still runs all three. The caller passes
// a fresh Figures, because the stack is a running maximum that starts from zero.
bool Measure(ImageRunner &runner, Figures *f) {
  f->file_bytes = runner.Loaded().File.Bytes().size();
  f->code_bytes = runner.Loaded().CodeSize;
  bool clean = true;
  // The first pair gives normal_boot and the last gives to_sleep. The middle one adds no count of
  // its own, but its stack depth and its contract still matter.
  for (const auto &[sleep, board] : {std::pair{0x00, 0x00}, {0x0C, 0x10}, {0x0C, 0x00}}) {
    ChipsetModel model(Machine(static_cast<std::uint8_t>(sleep), static_cast<std::uint8_t>(board)));
    const DispatchResult r = runner.Dispatch(model);
    clean = clean && r.KeptContract();
    f->stack = std::max(f->stack, r.StackBytes);
    if (sleep == 0x00) f->normal_boot = r.Instructions;
    // Up to and including the call that writes PM1_CNT: the last access.
    if (sleep == 0x0C && board == 0x00) f->to_sleep = r.InstructionsToLastAccess;
  }
  return clean;
}

// With a budget of 260, a value of 261 prints as "261!" for a shipped build and as "261" for any
// other.
std::string Mark(std::uint64_t value, std::uint64_t budget, bool shipped) {
  return fmt::format("{}{}", value, shipped && value > budget ? "!" : "");
}

}  // namespace

int main(int argc, char **argv) {
  fmt::print("{:<26} {:>6} {:>6} {:>12} {:>14} {:>6}\n", "build", "file", "code",
             "normal boot", "entry->S3 write", "stack");
  fmt::print("{:<26} {:>6} {:>6} {:>12} {:>14} {:>6}\n", "(budget, shipped build)",
             kMaxFileBytes, kMaxCodeBytes, "", kMaxInstructionsToSleep, kMaxStackBytes);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The suffix is 8 characters long, and the strict > leaves at least one character once it is
    // cut off. It has to go before the path is taken, or it would be part of the file name.
    const bool shipped = arg.size() > 8 && arg.compare(arg.size() - 8, 8, ":shipped") == 0;
    if (shipped) arg.resize(arg.size() - 8);
    // The split is at the first '=', so a path may contain one but a label may not.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: image_benchmark <label>=<image.efi>[:shipped] ...\n");
      return 2;
    }
    const std::string label = arg.substr(0, eq) + (shipped ? " (shipped)" : "");
    auto loaded = ImageRunner::Load(arg.substr(eq + 1));
    if (!loaded) {
      std::fprintf(stderr, "%s\n", llvm::toString(loaded.takeError()).c_str());
      return 2;
    }
    std::unique_ptr<ImageRunner> runner = std::move(*loaded);
    Figures f;
    if (!Measure(*runner, &f)) {
      fmt::print("{:<26} broke the PEIM contract under emulation\n", label);
      // A broken contract fails the run but lets the remaining images be measured, whereas an
      // image that does not load ends it at once with 2.
      status = 1;
      continue;
    }
    fmt::print("{:<26} {:>6} {:>6} {:>12} {:>14} {:>6}\n", label,
               Mark(f.file_bytes, kMaxFileBytes, shipped), Mark(f.code_bytes, kMaxCodeBytes, shipped),
               f.normal_boot, Mark(f.to_sleep, kMaxInstructionsToSleep, shipped),
               Mark(f.stack, kMaxStackBytes, shipped));
    // These are the same tests that put the "!" in the row. The normal boot count has no budget,
    // so it cannot fail the run.
    if (shipped && (f.file_bytes > kMaxFileBytes || f.code_bytes > kMaxCodeBytes ||
                    f.to_sleep > kMaxInstructionsToSleep || f.stack > kMaxStackBytes)) {
      status = 1;
    }
  }
  if (status != 0) fmt::print("\n! over budget\n");
  return status;
}
