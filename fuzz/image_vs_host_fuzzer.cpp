// The shipping image against the host build on a fuzzed bus. Eight bytes
// set what the chipset answers: the PM1 event, PM1 control and GPE0 block
// bases (low byte first, as PM I/O 0x60-0x63 and 0x68-0x69 hold them), the
// sleep-type byte and the board's status. The host build must keep the
// contract, and the image must agree with it by the one rule: the same
// accesses, end, status, S3 entry and breaches.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "chipset_model/chipset_model.h"
#include "emulator/image_runner.h"
#include "host_fake/host_backend.h"
#include "sweep/agreement.h"
#include "report_printer/model_words.h"

namespace {

s3wake::ImageRunner &RunnerFor(const char *path) {
  // Loaded once: the engine keeps its translations from input to input.
  static std::unique_ptr<s3wake::ImageRunner> runner = [path] {
    auto loaded = s3wake::ImageRunner::Load(path);
    if (!loaded) {
      std::fprintf(stderr, "image_vs_host: cannot run the image: %s\n", llvm::toString(loaded.takeError()).c_str());
      __builtin_trap();
    }
    return std::move(*loaded);
  }();
  return *runner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size != 8) return -1;  // not a bus: keep such inputs out of the corpus
  s3wake::MachineConfig machine;
  machine.Pm1EvtBase = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  machine.Pm1CntBase = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  machine.Gpe0Base = static_cast<std::uint16_t>(data[4] | data[5] << 8);
  machine.SleepTypeByte = data[6];
  machine.BoardStatus = data[7];

  s3wake::HostBuildBackend host;
  const s3wake::sweep::Dispatched expected = s3wake::sweep::DispatchOn(host, machine);
  const s3wake::sweep::Dispatched actual = s3wake::sweep::DispatchOn(RunnerFor(S3WAKE_IMAGE_PATH), machine);
  // The host build keeps the contract on every bus; the image must do
  // exactly what the host build does, by the rule every comparison uses.
  if (!expected.Result.KeptContract()) {
    std::fprintf(stderr, "image_vs_host: the host build broke the contract: %s\n",
                 s3wake::FirstBreach(expected.Result).c_str());
    __builtin_trap();
  }
  if (const auto d = s3wake::sweep::FirstDisagreement(actual, expected)) {
    std::fprintf(stderr, "image_vs_host: %s: %s\n", s3wake::DescribeMachine(machine).c_str(),
                 s3wake::DisagreementWords(s3wake::sweep::Parting(*d, actual, expected), "the image",
                                           "the host build")
                     .c_str());
    __builtin_trap();
  }
  return 0;
}
