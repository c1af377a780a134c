/*
 * Runs one decoded 32-bit x86 instruction on a symbolic CPU state, turning registers and flags
 * into Z3 expressions. DecodeAt makes a Decoded from raw bytes and attaches its table form, or
 * marks it forbidden; Execute then wraps it in a Step, whose Run picks a handler by instruction
 * family. Handlers update the caller's CpuState in place and send every memory access through the
 * MemoryPort, which may turn it down. The returned Control says how execution goes on: a plain
 * step, a branch, jump, call or return for the caller to follow, or a stop because the form is not
 * modelled or the access was refused.
 */
#include "prover/semantics.h"

#include <algorithm>
#include <cstring>

#include "emulator/ia32_disassembler.h"

namespace s3wake::prover {
namespace {

// A register operand: which of the eight, how wide, and for AH..BH the
// byte above the low one.
struct RegPart {
  Reg R = kEax;
  unsigned Width = 32;
  bool High = false;
  // False when the name is in none of PartOf's tables. R and Width then still hold their defaults,
  // eax and 32, so using such a part unchecked would silently read or write eax.
  bool Valid = false;
};

// Matches on LLVM's register name. The order of the 32-bit and 16-bit tables must be that of Reg,
// because the index is cast straight to it; the 8-bit tables hold the first four only, since just
// those registers have byte halves.
RegPart PartOf(unsigned reg) {
  const std::string name = Ia32Disassembler::Get().RegisterName(reg).str();
  static const char *const k32[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
  static const char *const k16[] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"};
  static const char *const k8[] = {"AL", "CL", "DL", "BL"};
  static const char *const k8h[] = {"AH", "CH", "DH", "BH"};
  for (std::uint8_t i = 0; i < kRegs; ++i) {
    if (name == k32[i]) return {static_cast<Reg>(i), 32, false, true};
    if (name == k16[i]) return {static_cast<Reg>(i), 16, false, true};
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (name == k8[i]) return {static_cast<Reg>(i), 8, false, true};
    if (name == k8h[i]) return {static_cast<Reg>(i), 8, true, true};
  }
  return {};
}

// One instruction's execution. It keeps references to the decoded instruction, the state and the
// port, so all three must outlive it; Execute builds it as a temporary and drops it after Run.
class Step {
 public:
  Step(z3::context &c, const Decoded &d, CpuState &s, MemoryPort &m)
      : c_(c), d_(d), in_(d.Inst), s_(s), m_(m), next_(d.Address + static_cast<std::uint32_t>(d.Bytes.size())) {}

  Control Run();

 private:
  using K = Control::Kind;

  // Operand access. A memory operand is the five MCInst operands at `i`.
  z3::expr GetReg(unsigned op) const { return GetPart(PartOf(in_.getOperand(op).getReg())); }
  z3::expr GetPart(const RegPart &p) const {
    const z3::expr &full = s_.Regs[p.R];
    if (p.Width == 32) return full;
    if (p.Width == 16) return full.extract(15, 0);
    return p.High ? full.extract(15, 8) : full.extract(7, 0);
  }
  // A narrow write keeps the rest of the register, as the processor does. With eax 0x11223344,
  // writing 0x55 to AH joins 0x1122, 0x55 and 0x44 into 0x11225544.
  void SetPart(const RegPart &p, const z3::expr &v) {
    z3::expr &full = s_.Regs[p.R];
    if (p.Width == 32) {
      full = v;
    } else if (p.Width == 16) {
      full = z3::concat(full.extract(31, 16), v);
    } else if (p.High) {
      full = z3::concat(full.extract(31, 16), z3::concat(v, full.extract(7, 0)));
    } else {
      full = z3::concat(full.extract(31, 8), v);
    }
  }
  void SetReg(unsigned op, const z3::expr &v) { SetPart(PartOf(in_.getOperand(op).getReg()), v); }
  z3::expr Imm(unsigned op, unsigned width) const {
    const std::uint64_t v = static_cast<std::uint64_t>(in_.getOperand(op).getImm());
    // Masking cuts a sign-extended immediate to the operand's width, so -1 at width 8 becomes
    // 0xFF. Width 64 is kept apart because shifting a 64-bit value by 64 is undefined in C++.
    return c_.bv_val(width == 64 ? v : v & ((std::uint64_t{1} << width) - 1), width);
  }
  // Builds base + index * scale + displacement from five operands in LLVM's order: base, scale,
  // index, displacement, segment. False means the model cannot express the address, which callers
  // report as kNotModelled, as opposed to kRefused for an access the port turns down.
  bool Address(unsigned i, z3::expr *out) {
    const unsigned base = in_.getOperand(i).getReg(), index = in_.getOperand(i + 2).getReg();
    const unsigned segment = in_.getOperand(i + 4).getReg();
    if (segment != 0) {
      const std::string name = Ia32Disassembler::Get().RegisterName(segment).str();
      // The flat model: CS, DS, ES and SS all start at 0. FS and GS do not.
      if (name != "CS" && name != "DS" && name != "ES" && name != "SS") return false;
    }
    // 32-bit addressing only: a 16-bit address (the 0x67 prefix) wraps at
    // 64 KiB, which the model does not say.
    for (unsigned reg : {base, index}) {
      // A name PartOf does not know, such as EIZ, comes back with the default width of 32, so it
      // passes this test and is sorted out by the Valid tests below.
      if (reg != 0 && PartOf(reg).Width != 32) return false;
    }
    // The displacement is cut to 32 bits and the sums wrap there: -4 becomes 0xFFFFFFFC, and
    // adding it to a base gives base - 4.
    z3::expr a = c_.bv_val(static_cast<std::uint64_t>(in_.getOperand(i + 3).getImm()) & 0xFFFFFFFFu, 32);
    if (base != 0 && !PartOf(base).Valid) return false;
    if (base != 0) a = GetPartChecked(base) + a;
    // A SIB byte whose index field is 100 has no index: LLVM names it EIZ so
    // that a scale other than 1 survives, and the processor adds nothing.
    if (index != 0 && !PartOf(index).Valid) {
      if (Ia32Disassembler::Get().RegisterName(index) != "EIZ") return false;
    } else if (index != 0) {
      const std::int64_t scale = in_.getOperand(i + 1).getImm();
      a = a + GetPartChecked(index) * c_.bv_val(static_cast<std::uint64_t>(scale), 32);
    }
    *out = a.simplify();
    return true;
  }
  // The caller must already have seen that the register is Valid; nothing is tested here.
  z3::expr GetPartChecked(unsigned reg) const { return GetPart(PartOf(reg)); }

  z3::expr Bit(const z3::expr &v, unsigned i) const { return v.extract(i, i) == c_.bv_val(1, 1); }
  // PF looks at the low eight bits only, whatever the operand width, and is set when they hold an
  // even number of ones: 0x03 gives true, 0x07 false.
  z3::expr Parity(const z3::expr &r) const {
    z3::expr x = r.extract(0, 0);
    for (unsigned i = 1; i < 8; ++i) x = x ^ r.extract(i, i);
    return x == c_.bv_val(0, 1);
  }
  void ResultFlags(const z3::expr &r, unsigned w) {
    s_.Flags[kSf] = Bit(r, w - 1);
    s_.Flags[kZf] = r == c_.bv_val(0, w);
    s_.Flags[kPf] = Parity(r);
  }
  // Stands for a flag the processor leaves undefined. The port supplies the value, so no
  // particular outcome is assumed for it.
  z3::expr Undef(const char *what) { return m_.Undefined(what, 0); }

  // The two-operand arithmetic: the result, the flags.
  z3::expr Alu(Family f, const z3::expr &a, const z3::expr &b, unsigned w) {
    z3::expr r = a;
    switch (f) {
      case Family::kAdd:
        r = a + b;
        // An unsigned sum that wrapped is smaller than either operand: in 8 bits 0xF0 + 0x20 gives
        // 0x10, so CF is set.
        s_.Flags[kCf] = z3::ult(r, a);
        // Signed overflow needs operands of the same sign and a result of the other: in 8 bits
        // 0x70 + 0x20 gives 0x90.
        s_.Flags[kOf] = Bit(a, w - 1) == Bit(b, w - 1) && Bit(r, w - 1) != Bit(a, w - 1);
        // Bit 4 of a ^ b ^ r is the carry into bit 4, which is what AF records: 0x0F + 0x01 =
        // 0x10, and the three xor to 0x1E, with bit 4 set.
        s_.Flags[kAf] = Bit(a ^ b ^ r, 4);
        break;
      case Family::kSub:
      case Family::kCmp:
        r = a - b;
        s_.Flags[kCf] = z3::ult(a, b);
        // A subtraction overflows only when the signs differ and the result leaves the sign of a:
        // in 8 bits 0x80 - 0x01 gives 0x7F.
        s_.Flags[kOf] = Bit(a, w - 1) != Bit(b, w - 1) && Bit(r, w - 1) != Bit(a, w - 1);
        s_.Flags[kAf] = Bit(a ^ b ^ r, 4);
        break;
      default:
        // Only and, or and xor arrive here, test having been turned into and by Binary. They clear
        // CF and OF and leave AF undefined.
        r = f == Family::kOr ? (a | b) : f == Family::kXor ? (a ^ b) : (a & b);
        s_.Flags[kCf] = c_.bool_val(false);
        s_.Flags[kOf] = c_.bool_val(false);
        s_.Flags[kAf] = Undef("AF");
        break;
    }
    ResultFlags(r, w);
    return r.simplify();
  }

  // Widths are in bits here and in bytes at the port. An empty result, or false from Store, means
  // the port turned the access down, and the handler must then stop with kRefused.
  std::optional<z3::expr> Load(const z3::expr &address, unsigned width) { return m_.Read(address, width / 8); }
  bool Store(const z3::expr &address, const z3::expr &v, unsigned width) { return m_.Write(address, v, width / 8); }

  bool Push(const z3::expr &v) {
    // esp moves before the store, so the word is written at the new esp and not below it. If the
    // store is refused, esp stays lowered.
    s_.Regs[kEsp] = (s_.Regs[kEsp] - c_.bv_val(4, 32)).simplify();
    return Store(s_.Regs[kEsp], v, 32);
  }
  std::optional<z3::expr> Pop() {
    auto v = Load(s_.Regs[kEsp], 32);
    // esp moves only once the load has succeeded. Callers write their destination after this, so a
    // pop into esp ends with the loaded word and not with esp + 4.
    if (v) s_.Regs[kEsp] = (s_.Regs[kEsp] + c_.bv_val(4, 32)).simplify();
    return v;
  }

  Control Next() {
    // Handlers that stop early do not come through here, so Eip keeps its old value; Transfer is
    // the exception, as it sets Eip first.
    s_.Eip = next_;
    return {};
  }
  static Control Is(K kind) {
    Control c;
    c.What = kind;
    return c;
  }

  Control Binary();
  Control Unary();
  Control Move();
  Control Extend(bool sign);
  Control Shift();
  Control Transfer();
  // The 0x66 prefix among the instruction's prefixes. On a branch, call or
  // return it makes the operand size 16 bits: the processor cuts eip to 16
  // bits (and pops or pushes a word), which the model does not say; on
  // leave it moves sp and pops bp, a word.
  bool OperandSize16() const { return HasPrefix(0x66); }
  // Whether `prefix` is among the prefix bytes before the opcode.
  bool HasPrefix(std::uint8_t prefix) const {
    // The scan ends at the first byte that is not a prefix, so an operand byte of the same value
    // does not count: B0 66 (mov al, 0x66) has no 0x66 prefix.
    for (const std::uint8_t b : d_.Bytes) {
      if (b == prefix) return true;
      const bool is_prefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
                             b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65;
      if (!is_prefix) return false;
    }
    return false;
  }

  z3::context &c_;
  const Decoded &d_;
  const llvm::MCInst &in_;
  CpuState &s_;
  MemoryPort &m_;
  // The address just after the instruction, modulo 2^32: where a plain step goes, and what
  // relative branch displacements count from.
  std::uint32_t next_;
};

// Covers the two-operand families. cmp runs as a subtraction and test as an and; both set the
// flags but skip the write back.
Control Step::Binary() {
  const InstructionForm &f = *d_.Form;
  const unsigned w = f.Width;
  const bool compare = f.What == Family::kCmp || f.What == Family::kTest;
  const Family op = f.What == Family::kTest ? Family::kAnd : f.What;
  const RegPart acc{kEax, w, false, true};
  switch (f.Operands) {
    case Kinds::kRR:
    case Kinds::kRI:
    case Kinds::kRM: {
      // Arithmetic forms list the destination first and repeat it as the first source, so their
      // sources are operands 1 and 2. Compares have no destination, and theirs are 0 and 1.
      const unsigned a_op = compare ? 0 : 1, b_op = a_op + 1;
      const z3::expr a = GetReg(a_op);
      std::optional<z3::expr> b;
      if (f.Operands == Kinds::kRR) {
        b = GetReg(b_op);
      } else if (f.Operands == Kinds::kRI) {
        b = Imm(b_op, w);
      } else {
        z3::expr at(c_);
        if (!Address(b_op, &at)) return Is(K::kNotModelled);
        b = Load(at, w);
        if (!b) return Is(K::kRefused);
      }
      const z3::expr r = Alu(op, a, *b, w);
      if (!compare) SetReg(0, r);
      return Next();
    }
    case Kinds::kMR:
    case Kinds::kMI: {
      z3::expr at(c_);
      if (!Address(0, &at)) return Is(K::kNotModelled);
      auto a = Load(at, w);
      if (!a) return Is(K::kRefused);
      // The address takes up operands 0 to 4, which puts the source at 5. The same address
      // expression serves the load and the later store.
      const z3::expr b = f.Operands == Kinds::kMR ? GetReg(5) : Imm(5, w);
      const z3::expr r = Alu(op, *a, b, w);
      if (!compare && !Store(at, r, w)) return Is(K::kRefused);
      return Next();
    }
    // The short accumulator forms do not list the register among their operands; it is AL, AX or
    // EAX by width, and the immediate is operand 0.
    case Kinds::kAI: {
      const z3::expr r = Alu(op, GetPart(acc), Imm(0, w), w);
      if (!compare) SetPart(acc, r);
      return Next();
    }
    default:
      return Is(K::kNotModelled);
  }
}

// inc and dec leave CF alone, so a carry from an earlier add survives them; neg sets it, and not
// changes no flag at all.
Control Step::Unary() {
  const InstructionForm &f = *d_.Form;
  const unsigned w = f.Width;
  z3::expr at(c_);
  std::optional<z3::expr> operand;
  if (f.Operands == Kinds::kM) {
    if (!Address(0, &at)) return Is(K::kNotModelled);
    operand = Load(at, w);
    if (!operand) return Is(K::kRefused);
  } else {
    operand = GetReg(1);
  }
  const z3::expr a = *operand;
  const z3::expr one = c_.bv_val(1, w), zero = c_.bv_val(0, w);
  const z3::expr min = c_.bv_val(std::uint64_t{1} << (w - 1), w);
  z3::expr r = a;
  switch (f.What) {
    case Family::kInc:
      r = a + one;
      // inc overflows when it lands on the smallest signed value (in 8 bits 0x7F + 1 = 0x80), dec
      // when it starts from it (0x80 - 1 = 0x7F).
      s_.Flags[kOf] = r == min;
      s_.Flags[kAf] = Bit(a ^ one ^ r, 4);
      ResultFlags(r, w);
      break;
    case Family::kDec:
      r = a - one;
      s_.Flags[kOf] = a == min;
      s_.Flags[kAf] = Bit(a ^ one ^ r, 4);
      ResultFlags(r, w);
      break;
    case Family::kNeg:
      r = zero - a;
      s_.Flags[kCf] = a != zero;
      // The smallest signed value has no positive counterpart: in 8 bits, negating 0x80 gives 0x80
      // again.
      s_.Flags[kOf] = a == min;
      s_.Flags[kAf] = Bit(a ^ r, 4);
      ResultFlags(r, w);
      break;
    default:
      r = ~a;
      break;
  }
  if (f.Operands == Kinds::kM) {
    if (!Store(at, r.simplify(), w)) return Is(K::kRefused);
  } else {
    SetReg(0, r.simplify());
  }
  return Next();
}

Control Step::Move() {
  const InstructionForm &f = *d_.Form;
  const unsigned w = f.Width;
  switch (f.Operands) {
    case Kinds::kRR: SetReg(0, GetReg(1)); return Next();
    case Kinds::kRI: SetReg(0, Imm(1, w)); return Next();
    case Kinds::kRM: {
      z3::expr at(c_);
      if (!Address(1, &at)) return Is(K::kNotModelled);
      auto v = Load(at, w);
      if (!v) return Is(K::kRefused);
      SetReg(0, *v);
      return Next();
    }
    case Kinds::kMR:
    case Kinds::kMI: {
      z3::expr at(c_);
      if (!Address(0, &at)) return Is(K::kNotModelled);
      const z3::expr v = f.Operands == Kinds::kMR ? GetReg(5) : Imm(5, w);
      if (!Store(at, v, w)) return Is(K::kRefused);
      return Next();
    }
    default:
      return Is(K::kNotModelled);
  }
}

Control Step::Extend(bool sign) {
  const InstructionForm &f = *d_.Form;
  // The source width is read off the end of LLVM's opcode name: MOVZX32rr8 ends in 8, while
  // MOVZX32rr16 ends in 6 and so counts as 16. A form whose name breaks this pattern would be
  // extended from the wrong width.
  const unsigned from = f.Opcode.back() == '8' ? 8 : 16;
  std::optional<z3::expr> v;
  if (f.Operands == Kinds::kRR) {
    v = GetReg(1);
  } else {
    z3::expr at(c_);
    if (!Address(1, &at)) return Is(K::kNotModelled);
    v = Load(at, from);
    if (!v) return Is(K::kRefused);
  }
  // Z3 takes the number of bits to add, not the final width: from 8 to 32 bits that is 24.
  SetReg(0, sign ? z3::sext(*v, f.Width - from) : z3::zext(*v, f.Width - from));
  return Next();
}

Control Step::Shift() {
  const InstructionForm &f = *d_.Form;
  const unsigned w = f.Width;
  // The processor uses only the low five bits of the count, so 33 shifts by 1 and 32 changes
  // nothing.
  const unsigned n = f.Operands == Kinds::kR1 ? 1 : static_cast<unsigned>(in_.getOperand(2).getImm()) & 31;
  if (n == 0) return Next();  // no register or flag changes
  // Can hold only for 8-bit and 16-bit operands, as n is at most 31. Past this point w - n and n -
  // 1 are valid bit numbers of the operand.
  if (n >= w) return Is(K::kNotModelled);
  const z3::expr a = GetReg(1);
  const z3::expr count = c_.bv_val(n, w);
  z3::expr r = a;
  if (f.What == Family::kShl) {
    r = z3::shl(a, count);
    // CF takes the last bit shifted out: for a 32-bit shift by 4 that is bit 28 going left and bit
    // 3 going right.
    s_.Flags[kCf] = Bit(a, w - n);
    // OF is defined for a shift by one only. Going left it tells whether the sign changed: in 8
    // bits 0xC0 becomes 0x80, top bit and CF are both 1, and OF is clear.
    s_.Flags[kOf] = n == 1 ? (Bit(r, w - 1) != Bit(a, w - n)) : Undef("OF");
  } else if (f.What == Family::kShr) {
    r = z3::lshr(a, count);
    s_.Flags[kCf] = Bit(a, n - 1);
    s_.Flags[kOf] = n == 1 ? Bit(a, w - 1) : Undef("OF");
  } else {
    r = z3::ashr(a, count);
    s_.Flags[kCf] = Bit(a, n - 1);
    s_.Flags[kOf] = n == 1 ? c_.bool_val(false) : Undef("OF");
  }
  s_.Flags[kAf] = Undef("AF");
  r = r.simplify();
  ResultFlags(r, w);
  SetReg(0, r);
  return Next();
}

// Works out where a call or jump goes but does not go there. For a call nothing is pushed and esp
// is unchanged: the return address is handed back in Fallthrough for the caller to deal with.
Control Step::Transfer() {
  const InstructionForm &f = *d_.Form;
  Control out;
  out.Fallthrough = next_;
  s_.Eip = next_;
  switch (f.Operands) {
    case Kinds::kRel:
      // The cast wraps the sum to 32 bits, so backward jumps work: EB FE at 0x1000 has next_
      // 0x1002 and displacement -2, giving 0x1000 again.
      out.Target = c_.bv_val(static_cast<std::uint32_t>(next_ + in_.getOperand(0).getImm()), 32);
      break;
    case Kinds::kR:
      out.Target = GetReg(0);
      break;
    case Kinds::kM: {
      z3::expr at(c_);
      if (!Address(0, &at)) return Is(K::kNotModelled);
      out.Target = Load(at, 32);
      if (!out.Target) return Is(K::kRefused);
      break;
    }
    default:
      return Is(K::kNotModelled);
  }
  out.What = f.What == Family::kCall ? K::kCall : K::kJump;
  return out;
}

Control Step::Run() {
  const InstructionForm &f = *d_.Form;
  // LOCK: the processor raises #UD on most of these forms (a register
  // destination, a compare, a move) and makes the rest atomic; the model
  // says neither.
  if (HasPrefix(0xF0)) return Is(K::kNotModelled);
  switch (f.What) {
    case Family::kAdd: case Family::kSub: case Family::kAnd: case Family::kOr:
    case Family::kXor: case Family::kCmp: case Family::kTest:
      return Binary();
    case Family::kInc: case Family::kDec: case Family::kNeg: case Family::kNot:
      return Unary();
    case Family::kMov: return Move();
    case Family::kMovzx: return Extend(false);
    case Family::kMovsx: return Extend(true);
    // lea only computes the address. The port is not asked, so an address that could not be read
    // is no obstacle here.
    case Family::kLea: {
      z3::expr at(c_);
      if (!Address(1, &at)) return Is(K::kNotModelled);
      SetReg(0, at);
      return Next();
    }
    case Family::kPush: {
      std::optional<z3::expr> v;
      if (f.Operands == Kinds::kR) {
        // The value is taken before Push lowers esp, so push esp stores the old esp, as the
        // processor does.
        v = GetReg(0);
      } else if (f.Operands == Kinds::kI) {
        v = c_.bv_val(static_cast<std::uint64_t>(in_.getOperand(0).getImm()) & 0xFFFFFFFFu, 32);
      } else {
        z3::expr at(c_);
        if (!Address(0, &at)) return Is(K::kNotModelled);
        v = Load(at, 32);
        if (!v) return Is(K::kRefused);
      }
      if (!Push(*v)) return Is(K::kRefused);
      return Next();
    }
    case Family::kPop: {
      auto v = Pop();
      if (!v) return Is(K::kRefused);
      SetReg(0, *v);
      return Next();
    }
    case Family::kLeave: {
      if (OperandSize16()) return Is(K::kNotModelled);
      s_.Regs[kEsp] = s_.Regs[kEbp];
      auto v = Pop();
      if (!v) return Is(K::kRefused);
      s_.Regs[kEbp] = *v;
      return Next();
    }
    case Family::kCall:
    case Family::kJmp:
      if (OperandSize16()) return Is(K::kNotModelled);
      return Transfer();
    case Family::kJcc: {
      if (OperandSize16()) return Is(K::kNotModelled);
      Control out;
      out.What = K::kBranch;
      // The condition may stay symbolic, and the choice between Taken and Fallthrough is left to
      // the caller. Simplifying first turns a condition that rests on constants into plain true or
      // false.
      out.Condition = ConditionOf(static_cast<unsigned>(in_.getOperand(1).getImm()), s_).simplify();
      out.Taken = static_cast<std::uint32_t>(next_ + in_.getOperand(0).getImm());
      out.Fallthrough = next_;
      s_.Eip = next_;
      return out;
    }
    case Family::kRet: {
      if (OperandSize16()) return Is(K::kNotModelled);
      auto target = Pop();
      if (!target) return Is(K::kRefused);
      if (f.Operands == Kinds::kI) {
        // The immediate is added on top of the popped return address: ret 8 moves esp by 12 in
        // all. Eip is not set on a return; the caller has to judge Target, which may be symbolic.
        s_.Regs[kEsp] = (s_.Regs[kEsp] + c_.bv_val(static_cast<std::uint64_t>(in_.getOperand(0).getImm()) & 0xFFFF, 32))
                            .simplify();
      }
      Control out;
      out.What = K::kReturn;
      out.Target = *target;
      return out;
    }
    case Family::kSetcc: {
      // The condition code comes after the destination, which is five operands for memory and one
      // for a register.
      const unsigned cc_op = f.Operands == Kinds::kMCond ? 5 : 1;
      const z3::expr v = z3::ite(ConditionOf(static_cast<unsigned>(in_.getOperand(cc_op).getImm()), s_),
                                 c_.bv_val(1, 8), c_.bv_val(0, 8));
      if (f.Operands == Kinds::kMCond) {
        z3::expr at(c_);
        if (!Address(0, &at)) return Is(K::kNotModelled);
        if (!Store(at, v.simplify(), 8)) return Is(K::kRefused);
      } else {
        SetReg(0, v);
      }
      return Next();
    }
    case Family::kCmov: {
      std::optional<z3::expr> v;
      unsigned cc_op = 3;
      if (f.Operands == Kinds::kRRCond) {
        v = GetReg(2);
      } else {
        z3::expr at(c_);
        if (!Address(2, &at)) return Is(K::kNotModelled);
        // The load happens whether or not the condition holds, as on the processor, so an address
        // that may not be read is refused even when the move would not take place.
        v = Load(at, 32);
        if (!v) return Is(K::kRefused);
        cc_op = 7;
      }
      // Both outcomes go into one if-then-else expression, so a cmov does not split the path as a
      // conditional jump does. Operand 1 is the destination's old value.
      SetReg(0, z3::ite(ConditionOf(static_cast<unsigned>(in_.getOperand(cc_op).getImm()), s_), *v, GetReg(1)));
      return Next();
    }
    case Family::kShl: case Family::kShr: case Family::kSar:
      return Shift();
    case Family::kNop: return Next();
    // cld and std are the only instructions here that change DF, and no handler reads it.
    case Family::kCld: s_.Flags[kDf] = c_.bool_val(false); return Next();
    case Family::kStd: s_.Flags[kDf] = c_.bool_val(true); return Next();
  }
  return Is(K::kNotModelled);
}

}  // namespace

// The names must stay in the order of Reg, which indexes them without a range check.
const char *RegName(Reg r) {
  static const char *const kNames[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  return kNames[r];
}

const char *FlagName(Flag f) {
  static const char *const kNames[] = {"CF", "PF", "AF", "ZF", "SF", "OF", "DF"};
  return kNames[f];
}

// Matches LLVM's opcode name exactly. A null result marks an opcode outside the model, so adding
// an instruction takes a table entry and, for a new family, a case in Step::Run.
const InstructionForm *FormOf(std::string_view opcode) {
  for (const InstructionForm &f : kForms) {
    if (f.Opcode == opcode) return &f;
  }
  return nullptr;
}

// Compares whole LLVM opcode names, so each operand form needs its own entry. TRAP is LLVM's name
// for ud2.
bool IsForbiddenOpcode(std::string_view op) {
  static const char *const kForbidden[] = {
      "IN8ri",  "IN8rr",  "IN16ri", "IN16rr", "IN32ri", "IN32rr", "OUT8ir", "OUT8rr", "OUT16ir", "OUT16rr",
      "OUT32ir", "OUT32rr", "INSB", "INSW", "INSL", "OUTSB", "OUTSW", "OUTSL", "INT", "INT3", "INTO",
      "HLT", "TRAP", "UD2B", "UD1Lm", "UD1Lr", "UD1Wm", "UD1Wr", "UD1Qm", "UD1Qr"};
  return std::any_of(std::begin(kForbidden), std::end(kForbidden), [&](const char *f) { return op == f; });
}

// Form is set only for an opcode that is in the table and not forbidden. Undecodable bytes come
// back Forbidden with no Form and at most one byte in Bytes, so callers must look at Forbidden and
// Form before executing.
Decoded DecodeAt(const std::uint8_t *bytes, std::size_t available, std::uint32_t address) {
  Decoded d;
  d.Address = address;
  const Ia32Disassembler &dis = Ia32Disassembler::Get();
  const std::uint64_t size = dis.Decode(llvm::ArrayRef<std::uint8_t>(bytes, available), address, &d.Inst);
  if (size == 0) {
    // Bytes that decode to nothing raise #UD on the processor.
    d.Bytes.assign(bytes, bytes + std::min<std::size_t>(available, 1));
    d.Text = "(bad)";
    d.Forbidden = true;
    return d;
  }
  d.Bytes.assign(bytes, bytes + size);
  d.Text = dis.Print(d.Inst, address, size);
  d.Opcode = dis.OpcodeName(d.Inst.getOpcode()).str();
  d.Forbidden = IsForbiddenOpcode(d.Opcode);
  if (!d.Forbidden) d.Form = FormOf(d.Opcode);
  return d;
}

// The codes are the processor's own condition numbers, in pairs where the odd one negates the even
// one. Signed less (12) compares SF with OF because overflow flips the sign: 0x80000000 against 1
// leaves 0x7FFFFFFF, with SF clear and OF set, and is still less.
z3::expr ConditionOf(unsigned code, const CpuState &s) {
  const z3::expr &cf = s.Flags[kCf], &zf = s.Flags[kZf], &sf = s.Flags[kSf], &of = s.Flags[kOf], &pf = s.Flags[kPf];
  switch (code & 15) {
    case 0: return of;
    case 1: return !of;
    case 2: return cf;
    case 3: return !cf;
    case 4: return zf;
    case 5: return !zf;
    case 6: return cf || zf;
    case 7: return !cf && !zf;
    case 8: return sf;
    case 9: return !sf;
    case 10: return pf;
    case 11: return !pf;
    case 12: return sf != of;
    case 13: return sf == of;
    case 14: return zf || sf != of;
    default: return !zf && sf == of;
  }
}

// d.Form must not be null, as Run dereferences it at once. The state is changed in place and not
// rolled back on kRefused: flags or esp may already have moved, so a caller that needs the earlier
// state must copy it first.
Control Execute(z3::context &c, const Decoded &d, CpuState &state, MemoryPort &memory) {
  return Step(c, d, state, memory).Run();
}

}  // namespace s3wake::prover
