#include "prover/data_sheet.h"

#include <stdexcept>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/hardware.h"

namespace s3wake::prover {
namespace {

// Probe machines: every input a byte of its own, so a read's value names the
// input it carries, and two sets of bases, so a port's dependence on a base
// shows as the difference.
struct Probe {
  std::uint16_t Evt, Cnt, Gpe;
};
constexpr Probe kZero{0, 0, 0};
constexpr Probe kFirst{0x1211, 0x1413, 0x1615};
constexpr Probe kSecond{0x2221, 0x2423, 0x2625};
constexpr std::uint8_t kSleepProbe = 0x17, kBoardProbe = 0x18;

IoTrace Sheet(const Probe &p, bool re_suspend) {
  MachineConfig m;
  m.Pm1EvtBase = p.Evt;
  m.Pm1CntBase = p.Cnt;
  m.Gpe0Base = p.Gpe;
  m.SleepTypeByte = kSleepProbe;
  m.BoardStatus = kBoardProbe;
  return expect::Dispatch(m, kSleepProbe, re_suspend);
}

// The input a probe's read carries: its bases' bytes low first, then the
// sleep-type byte and the board.
Input Carried(const Probe &p, std::uint64_t value) {
  const std::uint8_t bytes[kInputs] = {expect::Lo(p.Evt), expect::Hi(p.Evt), expect::Lo(p.Cnt), expect::Hi(p.Cnt),
                                       expect::Lo(p.Gpe), expect::Hi(p.Gpe), kSleepProbe,         kBoardProbe};
  for (std::uint8_t i = 0; i < kInputs; ++i) {
    if (value == bytes[i]) return static_cast<Input>(i);
  }
  throw std::logic_error("the data sheet reads a byte that is not one of the machine's inputs");
}

std::vector<ExpectedAccess> Symbolic(z3::context &c, const std::array<z3::expr, kInputs> &in, bool re_suspend) {
  const IoTrace zero = Sheet(kZero, re_suspend), first = Sheet(kFirst, re_suspend),
                second = Sheet(kSecond, re_suspend);
  auto base = [&](Input lo, Input hi) {
    return z3::zext(z3::concat(in[static_cast<int>(hi)], in[static_cast<int>(lo)]), 48);
  };
  const z3::expr evt = base(Input::kPm1EvtLo, Input::kPm1EvtHi), cnt = base(Input::kPm1CntLo, Input::kPm1CntHi),
                 gpe = base(Input::kGpe0Lo, Input::kGpe0Hi);
  std::vector<ExpectedAccess> out;
  for (std::size_t i = 0; i < zero.size(); ++i) {
    const IoAccess &z = zero[i];
    if (first[i].Op != z.Op || second[i].Op != z.Op) throw std::logic_error("the data sheet's order moves with the bases");
    // The port: a constant, or one base plus a constant.
    const std::uint64_t d1 = first[i].Port - z.Port, d2 = second[i].Port - z.Port;
    z3::expr port = c.bv_val(z.Port, 64);
    if (d1 == kFirst.Evt && d2 == kSecond.Evt) {
      port = evt + port;
    } else if (d1 == kFirst.Cnt && d2 == kSecond.Cnt) {
      port = cnt + port;
    } else if (d1 == kFirst.Gpe && d2 == kSecond.Gpe) {
      port = gpe + port;
    } else if (d1 != 0 || d2 != 0) {
      throw std::logic_error("a data sheet port that is not a base plus a constant");
    }
    const unsigned width = OpWidthBits(z.Op);
    ExpectedAccess a{z.Op, port, c.bv_val(0, width)};
    if (IsRead(z.Op)) {
      a.IsRead = true;
      a.Carries = Carried(kFirst, first[i].Data);
      if (Carried(kSecond, second[i].Data) != a.Carries) throw std::logic_error("a data sheet read moves");
      a.Value = in[static_cast<int>(a.Carries)];
    } else {
      if (first[i].Data != z.Data || second[i].Data != z.Data) throw std::logic_error("a written value moves with the bases");
      a.Value = c.bv_val(z.Data, width);
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

SymbolicDataSheet MakeDataSheet(z3::context &c, const std::array<z3::expr, kInputs> &in) {
  const z3::expr sleep = in[static_cast<int>(Input::kSleepTypeByte)];
  const z3::expr board = in[static_cast<int>(Input::kBoardStatus)];
  SymbolicDataSheet sheet{{},
                          Symbolic(c, in, false),
                          Symbolic(c, in, true),
                          sleep == c.bv_val(hw::kS3ResumeSleepTypeByte, 8) &&
                              (board & c.bv_val(hw::kBoardHoldsAwake, 8)) == c.bv_val(0, 8)};
  for (const ExpectedAccess &a : sheet.ReSuspend) {
    if (a.IsRead) sheet.ReadCarries.push_back(a.Carries);
  }
  return sheet;
}

MachineConfig MachineOf(const std::array<std::uint8_t, kInputs> &in) {
  auto word = [&](Input lo, Input hi) {
    return static_cast<std::uint16_t>(in[static_cast<int>(hi)] << 8 | in[static_cast<int>(lo)]);
  };
  MachineConfig m;
  m.Pm1EvtBase = word(Input::kPm1EvtLo, Input::kPm1EvtHi);
  m.Pm1CntBase = word(Input::kPm1CntLo, Input::kPm1CntHi);
  m.Gpe0Base = word(Input::kGpe0Lo, Input::kGpe0Hi);
  m.SleepTypeByte = in[static_cast<int>(Input::kSleepTypeByte)];
  m.BoardStatus = in[static_cast<int>(Input::kBoardStatus)];
  return m;
}

}  // namespace s3wake::prover
