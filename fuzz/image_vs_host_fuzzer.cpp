// The shipping image against the host build on a fuzzed bus. Eight bytes
// set what the chipset answers: the PM1 event, PM1 control and GPE0 block
// bases (low byte first, as PM I/O 0x60-0x63 and 0x68-0x69 hold them), the
// sleep-type byte and the board's status. Both builds must make the same
// accesses, return EFI_SUCCESS, and keep the contract.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "chipset_model/chipset_model.h"
#include "emulator/image_runner.h"
#include "host_fake/host_backend.h"

namespace {

s3wake::ImageRunner &Image(const char *path) {
  // Loaded once: the engine keeps its translations from input to input.
  static std::unique_ptr<s3wake::ImageRunner> runner = [path] {
    std::string error;
    auto loaded = s3wake::ImageRunner::Load(path, &error);
    if (!loaded) {
      std::fprintf(stderr, "image_vs_host: cannot run the image: %s\n", error.c_str());
      __builtin_trap();
    }
    return loaded;
  }();
  return *runner;
}

void Trap(const char *why, const s3wake::DispatchResult &r) {
  std::fprintf(stderr, "image_vs_host: %s%s%s\n", why, r.Faults.empty() ? "" : ": ",
               r.Faults.empty() ? "" : r.Faults.front().c_str());
  __builtin_trap();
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

  s3wake::ChipsetModel host_model(machine), image_model(machine);
  s3wake::HostBuildBackend host;
  const s3wake::DispatchResult expected = host.Dispatch(host_model);
  const s3wake::DispatchResult actual = Image(S3WAKE_IMAGE_PATH).Dispatch(image_model);
  if (!expected.KeptContract()) Trap("the host build broke the contract", expected);
  if (!actual.KeptContract()) Trap("the image broke the contract", actual);
  if (actual.Trace != expected.Trace) {
    std::fprintf(stderr, "image_vs_host: the accesses differ\n%s",
                 s3wake::DescribeDifference(actual.Trace, expected.Trace, "image", "host build").c_str());
    __builtin_trap();
  }
  return 0;
}
