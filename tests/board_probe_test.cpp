// The board probe on its own, host build: its result value is not visible
// from outside the image, only its effect on the decision.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "host_fake/fake_pei_services.h"
#include "chipset_model/access_sequences.h"
#include "wake_filter/s3_wake_filter.h"

namespace s3wake::testing {
namespace {

struct ProbeCase {
  const char *name;
  std::optional<std::uint8_t> status;
  EFI_STATUS expected;
};
void PrintTo(const ProbeCase &value, std::ostream *os) { *os << value.name; }

// clang-format off
const ProbeCase kProbeCases[] = {
  {"Status00",   0x00,         EFI_SUCCESS},
  {"StatusEF",   0xEF,         EFI_SUCCESS},
  {"Status10",   0x10,         EFI_NOT_READY},
  {"Status7F",   0x7F,         EFI_NOT_READY},
  {"StatusFF",   0xFF,         EFI_NOT_READY},
  {"NoBoard",    std::nullopt, EFI_NOT_READY},
};
// clang-format on

class BoardProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(BoardProbeTest, ThreeAccessesThenBit4Decides) {
  MachineConfig machine;
  machine.BoardStatus = GetParam().status;
  ChipsetModel model(machine);
  FakePeiServices services(model);

  EXPECT_EQ(CheckReSuspendAllowed(services.PeiServices()), GetParam().expected);
  EXPECT_EQ(model.Trace(), expect::BoardProbe(GetParam().status.value_or(0xFF)));
  EXPECT_TRUE(services.Breaches().empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, BoardProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EfiStatusTest, NotReadyIsErrorBitWithCode6) {
  // The host is x86-64: the error bit is bit 63 (bit 31 on IA-32, where a
  // static_assert beside the definition pins 0x80000006).
  EXPECT_EQ(EFI_NOT_READY, 0x8000000000000006ull);
}

}  // namespace
}  // namespace s3wake::testing
