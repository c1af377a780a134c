#include "prover/concrete_step.h"

#include <fmt/format.h>

#include "prover/semantics.h"
#include "support/error.h"

namespace s3wake::prover {
namespace {

constexpr std::uint32_t kBits[kFlags] = {kEflagsCf, kEflagsPf, kEflagsAf, kEflagsZf, kEflagsSf, kEflagsOf, kEflagsDf};

class Bytes : public MemoryPort {
 public:
  Bytes(z3::context &c, ConcreteResult &r) : c_(c), r_(r) {}
  std::optional<z3::expr> Read(const z3::expr &address, unsigned n) override {
    const z3::expr a = address.simplify();
    if (!a.is_numeral()) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const auto it = r_.After.Memory.find(static_cast<std::uint32_t>(a.get_numeral_uint64() + i));
      v |= std::uint64_t{it == r_.After.Memory.end() ? std::uint8_t{0} : it->second} << (8 * i);
    }
    return c_.bv_val(v, 8 * n);
  }
  bool Write(const z3::expr &address, const z3::expr &value, unsigned n) override {
    const z3::expr a = address.simplify(), v = value.simplify();
    if (!a.is_numeral() || !v.is_numeral()) return false;
    for (unsigned i = 0; i < n; ++i) {
      const auto at = static_cast<std::uint32_t>(a.get_numeral_uint64() + i);
      r_.After.Memory[at] = static_cast<std::uint8_t>(v.get_numeral_uint64() >> (8 * i));
      r_.Written.push_back(at);
    }
    return true;
  }
  z3::expr Undefined(const char *what, unsigned bits) override {
    const std::string name = fmt::format("undefined.{}.{}", what, count_++);
    return bits == 0 ? c_.bool_const(name.c_str()) : c_.bv_const(name.c_str(), bits);
  }

 private:
  z3::context &c_;
  ConcreteResult &r_;
  unsigned count_ = 0;
};

}  // namespace

llvm::Expected<ConcreteResult> RunConcrete(const std::vector<std::uint8_t> &bytes, const ConcreteState &before) {
  const Decoded d = DecodeAt(bytes.data(), bytes.size(), before.Eip);
  if (d.Form == nullptr) return BadInput(fmt::format("{} ({}): not in the model", d.Text, d.Opcode));
  // One context a thread: making one costs milliseconds, and the
  // soundness table runs this on tens of thousands of states.
  static thread_local z3::context c;
  ConcreteResult r;
  r.After = before;
  CpuState s;
  for (std::uint32_t v : before.Regs) s.Regs.push_back(c.bv_val(v, 32));
  for (std::uint32_t bit : kBits) s.Flags.push_back(c.bool_val((before.Eflags & bit) != 0));
  s.Eip = before.Eip;
  Bytes memory(c, r);
  const Control ctl = Execute(c, d, s, memory);
  auto number = [&](const z3::expr &e) -> llvm::Expected<std::uint32_t> {
    const z3::expr v = e.simplify();
    if (!v.is_numeral()) return BadInput(fmt::format("{}: a result that is not a number", d.Text));
    return static_cast<std::uint32_t>(v.get_numeral_uint64());
  };
  switch (ctl.What) {
    case Control::Kind::kRefused:
    case Control::Kind::kNotModelled:
      return BadInput(fmt::format("{}: the model refuses these operands", d.Text));
    case Control::Kind::kNext: break;
    case Control::Kind::kBranch: s.Eip = ctl.Condition->simplify().is_true() ? ctl.Taken : ctl.Fallthrough; break;
    case Control::Kind::kJump:
    case Control::Kind::kReturn: {
      auto t = number(*ctl.Target);
      if (!t) return t.takeError();
      s.Eip = *t;
      break;
    }
    case Control::Kind::kCall: {
      auto t = number(*ctl.Target);
      if (!t) return t.takeError();
      s.Regs[kEsp] = (s.Regs[kEsp] - c.bv_val(4, 32)).simplify();
      if (!memory.Write(s.Regs[kEsp], c.bv_val(ctl.Fallthrough, 32), 4)) {
        return BadInput(fmt::format("{}: the return address has no place", d.Text));
      }
      s.Eip = *t;
      break;
    }
  }
  for (std::size_t i = 0; i < kRegs; ++i) {
    auto v = number(s.Regs[i]);
    if (!v) return v.takeError();
    r.After.Regs[i] = *v;
  }
  r.After.Eflags = before.Eflags & ~kEflagsModelled;
  for (std::size_t f = 0; f < kFlags; ++f) {
    const z3::expr v = s.Flags[f].simplify();
    if (v.is_true()) {
      r.After.Eflags |= kBits[f];
    } else if (!v.is_false()) {
      r.UndefinedFlags |= kBits[f];
    }
  }
  r.After.Eip = s.Eip;
  return r;
}

}  // namespace s3wake::prover
