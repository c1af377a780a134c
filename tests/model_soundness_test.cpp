// The prover's model of each IA-32 instruction form, held to Unicorn: one
// case per form of prover/forms.h, each run on kStatesPerForm random states
// (seeded from the form's name, so a failure reproduces), registers, the
// defined flags and every byte written compared. A condition-code form
// takes a random condition each time. And the images the project ships,
// every instruction of their code, lie wholly inside the model: a proof of
// them never stops on an instruction it does not know.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/pe_image.h"
#include "prover/forms.h"
#include "prover/semantics.h"
#include "tests/model_vs_unicorn.h"

namespace s3wake::prover {
void PrintTo(const InstructionForm &form, std::ostream *os) { *os << form.Opcode; }
}  // namespace s3wake::prover

namespace s3wake::testing {
namespace {

constexpr int kStatesPerForm = 200;

std::vector<std::uint8_t> SampleBytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 2 <= hex.size(); i += 3) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The byte of the encoding whose low nibble is the condition code: the
// opcode after any 0x0F escape.
std::optional<std::size_t> ConditionByte(const prover::InstructionForm &form) {
  switch (form.Operands) {
    case prover::Kinds::kRelCond:
    case prover::Kinds::kRCond:
    case prover::Kinds::kRRCond:
    case prover::Kinds::kRMCond: return form.Sample.substr(0, 2) == "0f" ? 1 : 0;
    default: return std::nullopt;
  }
}

std::uint32_t Seed(std::string_view name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}


class FormTest : public ::testing::TestWithParam<prover::InstructionForm> {};

TEST_P(FormTest, AgreesWithUnicornOnRandomStates) {
  const prover::InstructionForm &form = GetParam();
  const std::vector<std::uint8_t> sample = SampleBytes(form.Sample);
  // The sample is an encoding of this form: else the case would test another.
  const prover::Decoded decoded = prover::DecodeAt(sample.data(), sample.size(), kInstructionAddress);
  ASSERT_NE(decoded.Form, nullptr) << form.Sample << " decodes to " << decoded.Opcode << ", outside the model";
  ASSERT_EQ(decoded.Form->Opcode, form.Opcode) << form.Sample << " is " << decoded.Text;
  ASSERT_EQ(decoded.Bytes.size(), sample.size()) << form.Sample << ": " << decoded.Text;

  UnicornCpu cpu;
  std::mt19937 rng(Seed(form.Opcode));
  const auto condition = ConditionByte(form);
  int differing = 0, past_the_top = 0;
  for (int state = 0; state < kStatesPerForm; ++state) {
    std::vector<std::uint8_t> bytes = sample;
    if (condition) bytes[*condition] = static_cast<std::uint8_t>((bytes[*condition] & 0xF0) | (rng() % 16));
    const prover::ConcreteState before = RandomState(rng);
    auto compared = CompareWithUnicorn(cpu, bytes, before);
    ASSERT_TRUE(static_cast<bool>(compared))
        << form.Opcode << " state " << state << ": " << llvm::toString(compared.takeError());
    past_the_top += compared->PastTheTop ? 1 : 0;
    if (!compared->Differences.empty() && differing++ < 3) {
      ADD_FAILURE() << form.Opcode << " (" << prover::DecodeAt(bytes.data(), bytes.size(), kInstructionAddress).Text
                    << ") state " << state << " of seed " << Seed(form.Opcode) << ": " << StateText(before) << "\n  "
                    << fmt::format("{}", fmt::join(compared->Differences, "\n  "));
    }
  }
  EXPECT_EQ(differing, 0) << "states that differ";
  // A state whose access runs past 4 GiB compares nothing; most must compare.
  EXPECT_LT(past_the_top, kStatesPerForm / 5);
}

INSTANTIATE_TEST_SUITE_P(Forms, FormTest, ::testing::ValuesIn(prover::kForms),
                         [](const auto &info) { return std::string(info.param.Opcode); });

// Encodings of the table's forms that its samples do not show, where a
// model goes wrong quietly: a SIB byte with no index (LLVM's EIZ) and a
// scale other than 1, which the processor ignores; a high-byte register; a
// 16-bit operand with a memory operand through esp.
struct Encoding {
  const char *name;
  const char *bytes;
};
void PrintTo(const Encoding &value, std::ostream *os) { *os << value.name; }
// clang-format off
const Encoding kEncodings[] = {
  {"NoIndexScale2",  "8b 7c 64 28"},     // movl 0x28(%esp,%eiz,2), %edi
  {"NoIndexScale8",  "8b 44 e4 08"},     // movl 0x8(%esp,%eiz,8), %eax
  {"IndexScale4",    "8b 44 8b f8"},     // movl -0x8(%ebx,%ecx,4), %eax
  {"HighByte",       "02 e7"},           // addb %bh, %ah
  {"HighByteStore",  "88 74 24 04"},     // movb %dh, 0x4(%esp)
  {"Word16ViaEsp",   "66 8b 44 24 02"},  // movw 0x2(%esp), %ax
  {"Disp32NoBase",   "8b 05 10 00 5a 7e"},  // movl 0x7e5a0010, %eax
};
// clang-format on

class EncodingTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(EncodingTest, AgreesWithUnicornOnRandomStates) {
  const std::vector<std::uint8_t> bytes = SampleBytes(GetParam().bytes);
  UnicornCpu cpu;
  std::mt19937 rng(Seed(GetParam().name));
  int differing = 0;
  for (int state = 0; state < kStatesPerForm; ++state) {
    const prover::ConcreteState before = RandomState(rng);
    auto compared = CompareWithUnicorn(cpu, bytes, before);
    ASSERT_TRUE(static_cast<bool>(compared)) << llvm::toString(compared.takeError());
    if (!compared->Differences.empty() && differing++ < 3) {
      ADD_FAILURE() << GetParam().name << " state " << state << ": " << StateText(before) << "\n  "
                    << fmt::format("{}", fmt::join(compared->Differences, "\n  "));
    }
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, EncodingTest, ::testing::ValuesIn(kEncodings),
                         [](const auto &info) { return std::string(info.param.name); });

// A form the table names twice would be tested twice and modelled once.
TEST(Forms, EachOpcodeOnce) {
  std::set<std::string_view> seen;
  for (const prover::InstructionForm &form : prover::kForms) {
    EXPECT_TRUE(seen.insert(form.Opcode).second) << form.Opcode;
  }
}

// The harness catches a wrong model: a state the model and Unicorn leave
// differently is reported, not passed. An instruction outside the model is
// refused, not compared.
TEST(ModelVsUnicorn, ReportsWhatTheModelDoesNotKnow) {
  UnicornCpu cpu;
  std::mt19937 rng(1);
  const prover::ConcreteState before = RandomState(rng);
  auto refused = CompareWithUnicorn(cpu, {0x0F, 0xA2}, before);  // cpuid
  EXPECT_FALSE(static_cast<bool>(refused));
  llvm::consumeError(refused.takeError());
  // The same add run by Unicorn on two different states: the harness must
  // see that the states it compares are the ones each side ran.
  std::vector<std::uint32_t> written;
  prover::ConcreteState changed = before;
  changed.Regs[1] ^= 1;  // ecx
  auto a = cpu.Run({0x83, 0xC1, 0xF4}, before, &written);
  auto b = cpu.Run({0x83, 0xC1, 0xF4}, changed, &written);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Regs[1], b->Regs[1]);
  EXPECT_EQ(a->Regs[1], before.Regs[1] - 12);
}

struct ShippedCode {
  const char *name;
  const char *path;
  bool required;  // the kit's image exists only after scripts/platform-build.sh
};
void PrintTo(const ShippedCode &value, std::ostream *os) { *os << value.name; }
// clang-format off
const ShippedCode kShipped[] = {
  {"Clang", S3WAKE_IMAGE_PATH,       true},
  {"Mingw", S3WAKE_MINGW_IMAGE_PATH, true},
  {"Kit",   KIT_IMAGE_PATH,          false},
};
// clang-format on

class ShippedCodeTest : public ::testing::TestWithParam<ShippedCode> {};

TEST_P(ShippedCodeTest, EveryInstructionIsAFormOfTheModel) {
  if (!GetParam().required && !std::filesystem::exists(GetParam().path)) {
    GTEST_SKIP() << GetParam().path << " is missing: run bash scripts/platform-build.sh";
  }
  auto image = LoadPeImage(GetParam().path);
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  const auto &rvas = (*image)->InstructionRvas;
  ASSERT_FALSE(rvas.empty());
  for (const std::uint32_t rva : rvas) {
    const std::uint8_t *at = (*image)->Memory.data() + rva;
    const std::size_t available = (*image)->Memory.size() - rva;
    const prover::Decoded d = prover::DecodeAt(at, available, (*image)->ImageBase() + rva);
    EXPECT_NE(d.Form, nullptr) << fmt::format("RVA {:#010x}: {} ({})", rva, d.Text, d.Opcode);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ShippedCodeTest, ::testing::ValuesIn(kShipped),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3wake::testing
