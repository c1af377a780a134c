// Every IA-32 instruction form the prover gives semantics to, as one table:
// LLVM's opcode name, the mnemonic, the operand kinds, the operand width,
// the flags the architecture leaves undefined (the model makes each a fresh
// symbol, so a proof holds whatever the processor puts there) and one
// encoding of the form. An opcode outside the table is outside the model:
// the prover stops UNDECIDED there, naming it. The soundness test walks the
// table and holds each form's semantics to Unicorn on random states.
#ifndef PROVER_FORMS_H_
#define PROVER_FORMS_H_

#include <cstdint>
#include <string_view>

namespace s3wake::prover {

// Splits an IA-32 instruction into independent choices: Family says which operation it is, Kinds
// where its operands come from, and the form's width how many bits they have. ADD32ri8 and ADD32mr
// thus share kAdd and differ only in the rest of their rows. Both functions below take LLVM's
// opcode name, and FormOf leads from that name to a row. The forbidden instructions have no row,
// so a null from FormOf alone does not tell a gap in the model from a breach; IsForbiddenOpcode
// has to be asked as well.
enum class Family : std::uint8_t {
  // kCmp and kTest compute the flags of a subtraction and of an AND but write no result, so an
  // operand kind of kMR or kMI does not by itself mean that memory is stored to: ADD32mi writes
  // its m32, CMP32mi only reads it. The carry is never an input here, since adc and sbb have no
  // rows. After kAnd, kOr, kXor and kTest, CF and OF are zero and AF is undefined, which is why
  // those rows name AF and the add, sub and cmp rows do not.
  kAdd, kSub, kAnd, kOr, kXor, kCmp, kTest,  // two operands, the flags
  // These are not shorthands for add and sub as far as flags go. inc and dec leave CF as it was:
  // inc of 0xffffffff gives 0 with ZF set and CF unchanged, where add 1 would set CF. neg sets CF
  // unless its operand was 0, and not touches no flag at all.
  kInc, kDec, kNeg, kNot,                    // one operand
  // None of these changes a flag. movzx and movsx read a source narrower than the destination and
  // differ in how they fill the upper bits: the byte 0x80 becomes 0x00000080 with the first and
  // 0xffffff80 with the second. lea shares the operand kind kRM with real loads, but only computes
  // the address and makes no memory access, so no access check belongs to it.
  kMov, kMovzx, kMovsx, kLea,
  // Each moves esp as well as its named operand. push reads its source before esp drops by 4, so
  // push esp stores the old value, and a memory source based on esp is addressed with the old esp.
  // leave copies ebp to esp and then pops ebp, so the dword it reads lies where ebp pointed, not
  // where esp did. Flags stay as they were.
  kPush, kPop, kLeave,
  // The families that can set eip to something other than the next instruction. call pushes the
  // address after itself, and ret takes its target from the stack, so both are stack accesses too.
  // call and jmp also come with register and memory operands, where the target is a computed value
  // rather than a displacement. ret with an immediate drops that many further bytes: with 8, esp
  // rises by 4 + 8 = 12.
  kCall, kJmp, kJcc, kRet,
  // Both read the flags and leave them unchanged, and neither branches: the condition selects a
  // value, not a next instruction. setcc writes a full 0 or 1 to its byte register. cmovcc with a
  // memory source loads it even when the condition is false, so the address has to be valid in
  // both cases.
  kSetcc, kCmov,
  // The processor masks the count to 5 bits, so a count of 32 acts as 0, and a count of 0 changes
  // neither the value nor a flag. Otherwise CF is the last bit shifted out. The rows are all 32
  // bits wide, so a masked count stays below the width. kSar copies the sign bit in where kShr
  // brings in zeros: 0xfffffff0 by 3 gives 0xfffffffe with sar and 0x1ffffffe with shr.
  kShl, kShr, kSar,  // by an immediate count, or by one
  // A nop may carry a memory operand, as NOOPL and NOOPW do, but it never accesses that address,
  // so the operand must not be treated as a load. cld and std change DF alone; no string
  // instruction has a row, so DF steers no data movement among these forms.
  kNop, kCld, kStd,
};

// How the operands are given: r a register, m a memory operand, i an
// immediate, a the accumulator of the width (AL, AX, EAX), c a condition
// code, rel a branch displacement.
enum class Kinds : std::uint8_t {
  // The destination comes first, so kRM loads from memory and kMR has memory on the left. Encoding
  // direction is not recorded: ADD32rr and ADD32rr_REV are both kRR, and their samples are two
  // encodings of the same add. In kAI the accumulator is implied by the opcode, as is the count of
  // one in kR1. The kinds ending in Cond carry the condition code as a last operand. kNone means
  // no explicit operand, not no effect: leave and ret still use esp and memory.
  kRR, kRI, kRM, kMR, kMI, kAI, kR, kM, kI, kRel, kRelCond, kRCond, kRRCond, kRMCond, kR1, kNone,
};

// One row of the table. Rows are filled by position, and most fields are string views, so two
// texts put in the wrong order still compile; a new field has to be added to every row at the same
// place. The views refer to string literals, which live as long as the program, so a row owns
// nothing and can be copied or pointed to freely.
struct InstructionForm {
  // The key of the row, spelled exactly as LLVM spells it, suffixes included; with a misspelled
  // name the instruction would count as outside the model. Encodings of one instruction can have
  // separate names and then need separate rows: INC32r_alt is the one-byte inc, INC32r the
  // two-byte one.
  std::string_view Opcode;    // LLVM's name: "ADD32ri8"
  // The operation without its size or operand shape: TEST8mi and TEST32rr are both kTest. It takes
  // Operands and Width as well to tell what a row does.
  Family What;
  // A label that several rows share, so it cannot serve as a key. The conditional forms have the
  // generic names jcc, setcc and cmovcc, because the condition is an operand. "movsb" and "movsw"
  // here are sign-extending moves that name the source size, not the string instructions of the
  // same spelling.
  std::string_view Mnemonic;  // "add"
  // Leaves out sizes: kRI covers both "r32, imm32" and "r32, imm8". In arithmetic and logic rows
  // an immediate shorter than the operand is sign-extended, so the byte f4 in the ADD32ri8 sample
  // adds 0xfffffff4, that is, subtracts 12. The imm8 of a shift is a count instead, and is masked
  // rather than extended.
  Kinds Operands;
  // Adds the sizes that Operands lacks, and names the accumulator by width: al, ax or eax. lea has
  // a plain "m" without a size because nothing is read there. The text is empty in rows whose kind
  // is kNone.
  std::string_view OperandText;  // "r32, imm8"
  // One of 8, 16 or 32. Results wrap at this width and the flags are taken at it: at 8 bits, 0x70
  // + 0x94 = 0x104 leaves 0x04 and sets CF. An 8- or 16-bit register write keeps the other bits of
  // the full register. For movzx and movsx the source size is not here: MOVZX32rr8 and MOVZX32rr16
  // agree in What, Operands and Width, and differ only in their names, texts and sample. Rows
  // without a data operand, such as cld, carry 32 as well.
  unsigned Width;                // operand width in bits (the destination's for movzx/movsx)
  // Names are separated by blanks. "OF-unless-1" depends on the count: shifting by 3 leaves OF
  // undefined, while by 1 it is defined, so the rows with a fixed count of one list AF alone. An
  // empty text means that no flag becomes undefined, not that none is written: add sets its flags
  // and mov keeps them, and both have "". A flag missing from this list would let a proof rely on
  // a value the processor does not promise.
  std::string_view Undefined;    // flags left undefined: "AF", "OF AF", ""
  // Includes any prefix, such as the 66 of the 16-bit forms, and immediates are little-endian: 44
  // 33 22 91 is 0x91223344. The bytes must decode to the very opcode the row names, so a row for a
  // short immediate needs the short encoding: 83 for ADD32ri8, 81 for ADD32ri. The immediates f4,
  // 94 and 91223344 have their top bit set, so a missing sign extension of a short one would show
  // in the result.
  std::string_view Sample;       // one encoding, hex bytes: "83 c4 14"
};

// clang-format off
inline constexpr InstructionForm kForms[] = {
    {"ADD32rr", Family::kAdd, "add", Kinds::kRR, "r32, r32", 32, "", "01 c8"},
    {"ADD32rr_REV", Family::kAdd, "add", Kinds::kRR, "r32, r32", 32, "", "03 c1"},
    {"ADD32ri", Family::kAdd, "add", Kinds::kRI, "r32, imm32", 32, "", "81 c1 44 33 22 91"},
    {"ADD32ri8", Family::kAdd, "add", Kinds::kRI, "r32, imm8", 32, "", "83 c1 f4"},
    {"ADD32rm", Family::kAdd, "add", Kinds::kRM, "r32, m32", 32, "", "03 41 08"},
    {"ADD32mr", Family::kAdd, "add", Kinds::kMR, "m32, r32", 32, "", "01 41 08"},
    {"ADD32mi", Family::kAdd, "add", Kinds::kMI, "m32, imm32", 32, "", "81 41 08 44 33 22 91"},
    {"ADD32mi8", Family::kAdd, "add", Kinds::kMI, "m32, imm8", 32, "", "83 41 08 f4"},
    {"ADD32i32", Family::kAdd, "add", Kinds::kAI, "eax, imm32", 32, "", "05 44 33 22 91"},
    {"ADD16rr", Family::kAdd, "add", Kinds::kRR, "r16, r16", 16, "", "66 01 c8"},
    {"ADD16ri", Family::kAdd, "add", Kinds::kRI, "r16, imm16", 16, "", "66 81 c1 44 93"},
    {"ADD16ri8", Family::kAdd, "add", Kinds::kRI, "r16, imm8", 16, "", "66 83 c1 f4"},
    {"ADD16rm", Family::kAdd, "add", Kinds::kRM, "r16, m16", 16, "", "66 03 41 08"},
    {"ADD16mr", Family::kAdd, "add", Kinds::kMR, "m16, r16", 16, "", "66 01 41 08"},
    {"ADD16i16", Family::kAdd, "add", Kinds::kAI, "ax, imm16", 16, "", "66 05 44 93"},
    {"ADD8rr", Family::kAdd, "add", Kinds::kRR, "r8, r8", 8, "", "00 c8"},
    {"ADD8rr_REV", Family::kAdd, "add", Kinds::kRR, "r8, r8", 8, "", "02 c1"},
    {"ADD8ri", Family::kAdd, "add", Kinds::kRI, "r8, imm8", 8, "", "80 c1 94"},
    {"ADD8rm", Family::kAdd, "add", Kinds::kRM, "r8, m8", 8, "", "02 41 08"},
    {"ADD8mr", Family::kAdd, "add", Kinds::kMR, "m8, r8", 8, "", "00 41 08"},
    {"ADD8mi", Family::kAdd, "add", Kinds::kMI, "m8, imm8", 8, "", "80 41 08 94"},
    {"ADD8i8", Family::kAdd, "add", Kinds::kAI, "al, imm8", 8, "", "04 94"},
    {"OR32rr", Family::kOr, "or", Kinds::kRR, "r32, r32", 32, "AF", "09 c8"},
    {"OR32rr_REV", Family::kOr, "or", Kinds::kRR, "r32, r32", 32, "AF", "0b c1"},
    {"OR32ri", Family::kOr, "or", Kinds::kRI, "r32, imm32", 32, "AF", "81 c9 44 33 22 91"},
    {"OR32ri8", Family::kOr, "or", Kinds::kRI, "r32, imm8", 32, "AF", "83 c9 f4"},
    {"OR32rm", Family::kOr, "or", Kinds::kRM, "r32, m32", 32, "AF", "0b 41 08"},
    {"OR32mr", Family::kOr, "or", Kinds::kMR, "m32, r32", 32, "AF", "09 41 08"},
    {"OR32mi", Family::kOr, "or", Kinds::kMI, "m32, imm32", 32, "AF", "81 49 08 44 33 22 91"},
    {"OR32mi8", Family::kOr, "or", Kinds::kMI, "m32, imm8", 32, "AF", "83 49 08 f4"},
    {"OR32i32", Family::kOr, "or", Kinds::kAI, "eax, imm32", 32, "AF", "0d 44 33 22 91"},
    {"OR16rr", Family::kOr, "or", Kinds::kRR, "r16, r16", 16, "AF", "66 09 c8"},
    {"OR16ri", Family::kOr, "or", Kinds::kRI, "r16, imm16", 16, "AF", "66 81 c9 44 93"},
    {"OR16ri8", Family::kOr, "or", Kinds::kRI, "r16, imm8", 16, "AF", "66 83 c9 f4"},
    {"OR16rm", Family::kOr, "or", Kinds::kRM, "r16, m16", 16, "AF", "66 0b 41 08"},
    {"OR16mr", Family::kOr, "or", Kinds::kMR, "m16, r16", 16, "AF", "66 09 41 08"},
    {"OR16i16", Family::kOr, "or", Kinds::kAI, "ax, imm16", 16, "AF", "66 0d 44 93"},
    {"OR8rr", Family::kOr, "or", Kinds::kRR, "r8, r8", 8, "AF", "08 c8"},
    {"OR8rr_REV", Family::kOr, "or", Kinds::kRR, "r8, r8", 8, "AF", "0a c1"},
    {"OR8ri", Family::kOr, "or", Kinds::kRI, "r8, imm8", 8, "AF", "80 c9 94"},
    {"OR8rm", Family::kOr, "or", Kinds::kRM, "r8, m8", 8, "AF", "0a 41 08"},
    {"OR8mr", Family::kOr, "or", Kinds::kMR, "m8, r8", 8, "AF", "08 41 08"},
    {"OR8mi", Family::kOr, "or", Kinds::kMI, "m8, imm8", 8, "AF", "80 49 08 94"},
    {"OR8i8", Family::kOr, "or", Kinds::kAI, "al, imm8", 8, "AF", "0c 94"},
    {"AND32rr", Family::kAnd, "and", Kinds::kRR, "r32, r32", 32, "AF", "21 c8"},
    {"AND32rr_REV", Family::kAnd, "and", Kinds::kRR, "r32, r32", 32, "AF", "23 c1"},
    {"AND32ri", Family::kAnd, "and", Kinds::kRI, "r32, imm32", 32, "AF", "81 e1 44 33 22 91"},
    {"AND32ri8", Family::kAnd, "and", Kinds::kRI, "r32, imm8", 32, "AF", "83 e1 f4"},
    {"AND32rm", Family::kAnd, "and", Kinds::kRM, "r32, m32", 32, "AF", "23 41 08"},
    {"AND32mr", Family::kAnd, "and", Kinds::kMR, "m32, r32", 32, "AF", "21 41 08"},
    {"AND32mi", Family::kAnd, "and", Kinds::kMI, "m32, imm32", 32, "AF", "81 61 08 44 33 22 91"},
    {"AND32mi8", Family::kAnd, "and", Kinds::kMI, "m32, imm8", 32, "AF", "83 61 08 f4"},
    {"AND32i32", Family::kAnd, "and", Kinds::kAI, "eax, imm32", 32, "AF", "25 44 33 22 91"},
    {"AND16rr", Family::kAnd, "and", Kinds::kRR, "r16, r16", 16, "AF", "66 21 c8"},
    {"AND16ri", Family::kAnd, "and", Kinds::kRI, "r16, imm16", 16, "AF", "66 81 e1 44 93"},
    {"AND16ri8", Family::kAnd, "and", Kinds::kRI, "r16, imm8", 16, "AF", "66 83 e1 f4"},
    {"AND16rm", Family::kAnd, "and", Kinds::kRM, "r16, m16", 16, "AF", "66 23 41 08"},
    {"AND16mr", Family::kAnd, "and", Kinds::kMR, "m16, r16", 16, "AF", "66 21 41 08"},
    {"AND16i16", Family::kAnd, "and", Kinds::kAI, "ax, imm16", 16, "AF", "66 25 44 93"},
    {"AND8rr", Family::kAnd, "and", Kinds::kRR, "r8, r8", 8, "AF", "20 c8"},
    {"AND8rr_REV", Family::kAnd, "and", Kinds::kRR, "r8, r8", 8, "AF", "22 c1"},
    {"AND8ri", Family::kAnd, "and", Kinds::kRI, "r8, imm8", 8, "AF", "80 e1 94"},
    {"AND8rm", Family::kAnd, "and", Kinds::kRM, "r8, m8", 8, "AF", "22 41 08"},
    {"AND8mr", Family::kAnd, "and", Kinds::kMR, "m8, r8", 8, "AF", "20 41 08"},
    {"AND8mi", Family::kAnd, "and", Kinds::kMI, "m8, imm8", 8, "AF", "80 61 08 94"},
    {"AND8i8", Family::kAnd, "and", Kinds::kAI, "al, imm8", 8, "AF", "24 94"},
    {"SUB32rr", Family::kSub, "sub", Kinds::kRR, "r32, r32", 32, "", "29 c8"},
    {"SUB32rr_REV", Family::kSub, "sub", Kinds::kRR, "r32, r32", 32, "", "2b c1"},
    {"SUB32ri", Family::kSub, "sub", Kinds::kRI, "r32, imm32", 32, "", "81 e9 44 33 22 91"},
    {"SUB32ri8", Family::kSub, "sub", Kinds::kRI, "r32, imm8", 32, "", "83 e9 f4"},
    {"SUB32rm", Family::kSub, "sub", Kinds::kRM, "r32, m32", 32, "", "2b 41 08"},
    {"SUB32mr", Family::kSub, "sub", Kinds::kMR, "m32, r32", 32, "", "29 41 08"},
    {"SUB32mi", Family::kSub, "sub", Kinds::kMI, "m32, imm32", 32, "", "81 69 08 44 33 22 91"},
    {"SUB32mi8", Family::kSub, "sub", Kinds::kMI, "m32, imm8", 32, "", "83 69 08 f4"},
    {"SUB32i32", Family::kSub, "sub", Kinds::kAI, "eax, imm32", 32, "", "2d 44 33 22 91"},
    {"SUB16rr", Family::kSub, "sub", Kinds::kRR, "r16, r16", 16, "", "66 29 c8"},
    {"SUB16ri", Family::kSub, "sub", Kinds::kRI, "r16, imm16", 16, "", "66 81 e9 44 93"},
    {"SUB16ri8", Family::kSub, "sub", Kinds::kRI, "r16, imm8", 16, "", "66 83 e9 f4"},
    {"SUB16rm", Family::kSub, "sub", Kinds::kRM, "r16, m16", 16, "", "66 2b 41 08"},
    {"SUB16mr", Family::kSub, "sub", Kinds::kMR, "m16, r16", 16, "", "66 29 41 08"},
    {"SUB16i16", Family::kSub, "sub", Kinds::kAI, "ax, imm16", 16, "", "66 2d 44 93"},
    {"SUB8rr", Family::kSub, "sub", Kinds::kRR, "r8, r8", 8, "", "28 c8"},
    {"SUB8rr_REV", Family::kSub, "sub", Kinds::kRR, "r8, r8", 8, "", "2a c1"},
    {"SUB8ri", Family::kSub, "sub", Kinds::kRI, "r8, imm8", 8, "", "80 e9 94"},
    {"SUB8rm", Family::kSub, "sub", Kinds::kRM, "r8, m8", 8, "", "2a 41 08"},
    {"SUB8mr", Family::kSub, "sub", Kinds::kMR, "m8, r8", 8, "", "28 41 08"},
    {"SUB8mi", Family::kSub, "sub", Kinds::kMI, "m8, imm8", 8, "", "80 69 08 94"},
    {"SUB8i8", Family::kSub, "sub", Kinds::kAI, "al, imm8", 8, "", "2c 94"},
    {"XOR32rr", Family::kXor, "xor", Kinds::kRR, "r32, r32", 32, "AF", "31 c8"},
    {"XOR32rr_REV", Family::kXor, "xor", Kinds::kRR, "r32, r32", 32, "AF", "33 c1"},
    {"XOR32ri", Family::kXor, "xor", Kinds::kRI, "r32, imm32", 32, "AF", "81 f1 44 33 22 91"},
    {"XOR32ri8", Family::kXor, "xor", Kinds::kRI, "r32, imm8", 32, "AF", "83 f1 f4"},
    {"XOR32rm", Family::kXor, "xor", Kinds::kRM, "r32, m32", 32, "AF", "33 41 08"},
    {"XOR32mr", Family::kXor, "xor", Kinds::kMR, "m32, r32", 32, "AF", "31 41 08"},
    {"XOR32mi", Family::kXor, "xor", Kinds::kMI, "m32, imm32", 32, "AF", "81 71 08 44 33 22 91"},
    {"XOR32mi8", Family::kXor, "xor", Kinds::kMI, "m32, imm8", 32, "AF", "83 71 08 f4"},
    {"XOR32i32", Family::kXor, "xor", Kinds::kAI, "eax, imm32", 32, "AF", "35 44 33 22 91"},
    {"XOR16rr", Family::kXor, "xor", Kinds::kRR, "r16, r16", 16, "AF", "66 31 c8"},
    {"XOR16ri", Family::kXor, "xor", Kinds::kRI, "r16, imm16", 16, "AF", "66 81 f1 44 93"},
    {"XOR16ri8", Family::kXor, "xor", Kinds::kRI, "r16, imm8", 16, "AF", "66 83 f1 f4"},
    {"XOR16rm", Family::kXor, "xor", Kinds::kRM, "r16, m16", 16, "AF", "66 33 41 08"},
    {"XOR16mr", Family::kXor, "xor", Kinds::kMR, "m16, r16", 16, "AF", "66 31 41 08"},
    {"XOR16i16", Family::kXor, "xor", Kinds::kAI, "ax, imm16", 16, "AF", "66 35 44 93"},
    {"XOR8rr", Family::kXor, "xor", Kinds::kRR, "r8, r8", 8, "AF", "30 c8"},
    {"XOR8rr_REV", Family::kXor, "xor", Kinds::kRR, "r8, r8", 8, "AF", "32 c1"},
    {"XOR8ri", Family::kXor, "xor", Kinds::kRI, "r8, imm8", 8, "AF", "80 f1 94"},
    {"XOR8rm", Family::kXor, "xor", Kinds::kRM, "r8, m8", 8, "AF", "32 41 08"},
    {"XOR8mr", Family::kXor, "xor", Kinds::kMR, "m8, r8", 8, "AF", "30 41 08"},
    {"XOR8mi", Family::kXor, "xor", Kinds::kMI, "m8, imm8", 8, "AF", "80 71 08 94"},
    {"XOR8i8", Family::kXor, "xor", Kinds::kAI, "al, imm8", 8, "AF", "34 94"},
    {"CMP32rr", Family::kCmp, "cmp", Kinds::kRR, "r32, r32", 32, "", "39 c8"},
    {"CMP32rr_REV", Family::kCmp, "cmp", Kinds::kRR, "r32, r32", 32, "", "3b c1"},
    {"CMP32ri", Family::kCmp, "cmp", Kinds::kRI, "r32, imm32", 32, "", "81 f9 44 33 22 91"},
    {"CMP32ri8", Family::kCmp, "cmp", Kinds::kRI, "r32, imm8", 32, "", "83 f9 f4"},
    {"CMP32rm", Family::kCmp, "cmp", Kinds::kRM, "r32, m32", 32, "", "3b 41 08"},
    {"CMP32mr", Family::kCmp, "cmp", Kinds::kMR, "m32, r32", 32, "", "39 41 08"},
    {"CMP32mi", Family::kCmp, "cmp", Kinds::kMI, "m32, imm32", 32, "", "81 79 08 44 33 22 91"},
    {"CMP32mi8", Family::kCmp, "cmp", Kinds::kMI, "m32, imm8", 32, "", "83 79 08 f4"},
    {"CMP32i32", Family::kCmp, "cmp", Kinds::kAI, "eax, imm32", 32, "", "3d 44 33 22 91"},
    {"CMP16rr", Family::kCmp, "cmp", Kinds::kRR, "r16, r16", 16, "", "66 39 c8"},
    {"CMP16ri", Family::kCmp, "cmp", Kinds::kRI, "r16, imm16", 16, "", "66 81 f9 44 93"},
    {"CMP16ri8", Family::kCmp, "cmp", Kinds::kRI, "r16, imm8", 16, "", "66 83 f9 f4"},
    {"CMP16rm", Family::kCmp, "cmp", Kinds::kRM, "r16, m16", 16, "", "66 3b 41 08"},
    {"CMP16mr", Family::kCmp, "cmp", Kinds::kMR, "m16, r16", 16, "", "66 39 41 08"},
    {"CMP16i16", Family::kCmp, "cmp", Kinds::kAI, "ax, imm16", 16, "", "66 3d 44 93"},
    {"CMP8rr", Family::kCmp, "cmp", Kinds::kRR, "r8, r8", 8, "", "38 c8"},
    {"CMP8rr_REV", Family::kCmp, "cmp", Kinds::kRR, "r8, r8", 8, "", "3a c1"},
    {"CMP8ri", Family::kCmp, "cmp", Kinds::kRI, "r8, imm8", 8, "", "80 f9 94"},
    {"CMP8rm", Family::kCmp, "cmp", Kinds::kRM, "r8, m8", 8, "", "3a 41 08"},
    {"CMP8mr", Family::kCmp, "cmp", Kinds::kMR, "m8, r8", 8, "", "38 41 08"},
    {"CMP8mi", Family::kCmp, "cmp", Kinds::kMI, "m8, imm8", 8, "", "80 79 08 94"},
    {"CMP8i8", Family::kCmp, "cmp", Kinds::kAI, "al, imm8", 8, "", "3c 94"},
    {"TEST32rr",  Family::kTest, "test", Kinds::kRR, "r32, r32",   32, "AF", "85 c8"},
    {"TEST16rr",  Family::kTest, "test", Kinds::kRR, "r16, r16",   16, "AF", "66 85 c8"},
    {"TEST8rr",   Family::kTest, "test", Kinds::kRR, "r8, r8",      8, "AF", "84 c8"},
    {"TEST32ri",  Family::kTest, "test", Kinds::kRI, "r32, imm32", 32, "AF", "f7 c1 44 33 22 91"},
    {"TEST8ri",   Family::kTest, "test", Kinds::kRI, "r8, imm8",    8, "AF", "f6 c1 94"},
    {"TEST32mr",  Family::kTest, "test", Kinds::kMR, "m32, r32",   32, "AF", "85 41 08"},
    {"TEST8mr",   Family::kTest, "test", Kinds::kMR, "m8, r8",      8, "AF", "84 41 08"},
    {"TEST32mi",  Family::kTest, "test", Kinds::kMI, "m32, imm32", 32, "AF", "f7 41 08 44 33 22 91"},
    {"TEST8mi",   Family::kTest, "test", Kinds::kMI, "m8, imm8",    8, "AF", "f6 41 08 94"},
    {"TEST32i32", Family::kTest, "test", Kinds::kAI, "eax, imm32", 32, "AF", "a9 44 33 22 91"},
    {"TEST8i8",   Family::kTest, "test", Kinds::kAI, "al, imm8",    8, "AF", "a8 94"},
    {"INC32r_alt", Family::kInc, "inc", Kinds::kR, "r32", 32, "", "41"},
    {"DEC32r_alt", Family::kDec, "dec", Kinds::kR, "r32", 32, "", "49"},
    {"INC32r",     Family::kInc, "inc", Kinds::kR, "r32", 32, "", "ff c1"},
    {"DEC32r",     Family::kDec, "dec", Kinds::kR, "r32", 32, "", "ff c9"},
    {"INC8r",      Family::kInc, "inc", Kinds::kR, "r8",   8, "", "fe c1"},
    {"DEC8r",      Family::kDec, "dec", Kinds::kR, "r8",   8, "", "fe c9"},
    {"NEG32r",     Family::kNeg, "neg", Kinds::kR, "r32", 32, "", "f7 d9"},
    {"NEG8r",      Family::kNeg, "neg", Kinds::kR, "r8",   8, "", "f6 d9"},
    {"NOT32r",     Family::kNot, "not", Kinds::kR, "r32", 32, "", "f7 d1"},
    {"NOT8r",      Family::kNot, "not", Kinds::kR, "r8",   8, "", "f6 d1"},
    {"MOV32rr",     Family::kMov, "mov", Kinds::kRR, "r32, r32",   32, "", "89 c8"},
    {"MOV32rr_REV", Family::kMov, "mov", Kinds::kRR, "r32, r32",   32, "", "8b c1"},
    {"MOV16rr",     Family::kMov, "mov", Kinds::kRR, "r16, r16",   16, "", "66 89 c8"},
    {"MOV8rr",      Family::kMov, "mov", Kinds::kRR, "r8, r8",      8, "", "88 c8"},
    {"MOV8rr_REV",  Family::kMov, "mov", Kinds::kRR, "r8, r8",      8, "", "8a c1"},
    {"MOV32ri",     Family::kMov, "mov", Kinds::kRI, "r32, imm32", 32, "", "b9 44 33 22 91"},
    {"MOV16ri",     Family::kMov, "mov", Kinds::kRI, "r16, imm16", 16, "", "66 b9 44 93"},
    {"MOV8ri",      Family::kMov, "mov", Kinds::kRI, "r8, imm8",    8, "", "b1 94"},
    {"MOV32rm",     Family::kMov, "mov", Kinds::kRM, "r32, m32",   32, "", "8b 41 08"},
    {"MOV16rm",     Family::kMov, "mov", Kinds::kRM, "r16, m16",   16, "", "66 8b 41 08"},
    {"MOV8rm",      Family::kMov, "mov", Kinds::kRM, "r8, m8",      8, "", "8a 41 08"},
    {"MOV32mr",     Family::kMov, "mov", Kinds::kMR, "m32, r32",   32, "", "89 41 08"},
    {"MOV16mr",     Family::kMov, "mov", Kinds::kMR, "m16, r16",   16, "", "66 89 41 08"},
    {"MOV8mr",      Family::kMov, "mov", Kinds::kMR, "m8, r8",      8, "", "88 41 08"},
    {"MOV32mi",     Family::kMov, "mov", Kinds::kMI, "m32, imm32", 32, "", "c7 41 08 44 33 22 91"},
    {"MOV16mi",     Family::kMov, "mov", Kinds::kMI, "m16, imm16", 16, "", "66 c7 41 08 44 93"},
    {"MOV8mi",      Family::kMov, "mov", Kinds::kMI, "m8, imm8",    8, "", "c6 41 08 94"},
    {"MOVZX32rr8",  Family::kMovzx, "movzb", Kinds::kRR, "r32, r8",  32, "", "0f b6 c1"},
    {"MOVZX32rm8",  Family::kMovzx, "movzb", Kinds::kRM, "r32, m8",  32, "", "0f b6 41 08"},
    {"MOVZX32rr16", Family::kMovzx, "movzw", Kinds::kRR, "r32, r16", 32, "", "0f b7 c1"},
    {"MOVZX32rm16", Family::kMovzx, "movzw", Kinds::kRM, "r32, m16", 32, "", "0f b7 41 08"},
    {"MOVSX32rr8",  Family::kMovsx, "movsb", Kinds::kRR, "r32, r8",  32, "", "0f be c1"},
    {"MOVSX32rm8",  Family::kMovsx, "movsb", Kinds::kRM, "r32, m8",  32, "", "0f be 41 08"},
    {"MOVSX32rr16", Family::kMovsx, "movsw", Kinds::kRR, "r32, r16", 32, "", "0f bf c1"},
    {"MOVSX32rm16", Family::kMovsx, "movsw", Kinds::kRM, "r32, m16", 32, "", "0f bf 41 08"},
    {"LEA32r",      Family::kLea, "lea", Kinds::kRM, "r32, m", 32, "", "8d 44 8b f8"},
    {"PUSH32r",     Family::kPush, "push", Kinds::kR, "r32",   32, "", "51"},
    {"PUSH32i8",    Family::kPush, "push", Kinds::kI, "imm8",  32, "", "6a f4"},
    {"PUSHi32",     Family::kPush, "push", Kinds::kI, "imm32", 32, "", "68 44 33 22 91"},
    {"PUSH32rmm",   Family::kPush, "push", Kinds::kM, "m32",   32, "", "ff 71 08"},
    {"POP32r",      Family::kPop, "pop", Kinds::kR, "r32",     32, "", "59"},
    {"LEAVE",       Family::kLeave, "leave", Kinds::kNone, "", 32, "", "c9"},
    {"CALLpcrel32", Family::kCall, "call", Kinds::kRel, "rel32", 32, "", "e8 10 00 00 00"},
    {"CALL32m",     Family::kCall, "call", Kinds::kM, "m32", 32, "", "ff 51 08"},
    {"CALL32r",     Family::kCall, "call", Kinds::kR, "r32", 32, "", "ff d1"},
    {"JMP_1",       Family::kJmp, "jmp", Kinds::kRel, "rel8",  32, "", "eb 10"},
    {"JMP_4",       Family::kJmp, "jmp", Kinds::kRel, "rel32", 32, "", "e9 10 00 00 00"},
    {"JMP32m",      Family::kJmp, "jmp", Kinds::kM, "m32", 32, "", "ff 61 08"},
    {"JMP32r",      Family::kJmp, "jmp", Kinds::kR, "r32", 32, "", "ff e1"},
    {"JCC_1",       Family::kJcc, "jcc", Kinds::kRelCond, "rel8, cc",  32, "", "75 10"},
    {"JCC_4",       Family::kJcc, "jcc", Kinds::kRelCond, "rel32, cc", 32, "", "0f 85 10 00 00 00"},
    {"RET32",       Family::kRet, "ret", Kinds::kNone, "", 32, "", "c3"},
    {"RETI32",      Family::kRet, "ret", Kinds::kI, "imm16", 32, "", "c2 08 00"},
    {"SETCCr",      Family::kSetcc, "setcc", Kinds::kRCond, "r8, cc", 8, "", "0f 94 c1"},
    {"CMOV32rr",    Family::kCmov, "cmovcc", Kinds::kRRCond, "r32, r32, cc", 32, "", "0f 44 c1"},
    {"CMOV32rm",    Family::kCmov, "cmovcc", Kinds::kRMCond, "r32, m32, cc", 32, "", "0f 44 41 08"},
    {"SHL32ri",     Family::kShl, "shl", Kinds::kRI, "r32, imm8", 32, "AF OF-unless-1", "c1 e1 03"},
    {"SHR32ri",     Family::kShr, "shr", Kinds::kRI, "r32, imm8", 32, "AF OF-unless-1", "c1 e9 03"},
    {"SAR32ri",     Family::kSar, "sar", Kinds::kRI, "r32, imm8", 32, "AF OF-unless-1", "c1 f9 03"},
    {"SHL32r1",     Family::kShl, "shl", Kinds::kR1, "r32, 1",    32, "AF", "d1 e1"},
    {"SHR32r1",     Family::kShr, "shr", Kinds::kR1, "r32, 1",    32, "AF", "d1 e9"},
    {"SAR32r1",     Family::kSar, "sar", Kinds::kR1, "r32, 1",    32, "AF", "d1 f9"},
    {"NOOP",        Family::kNop, "nop", Kinds::kNone, "",   32, "", "90"},
    {"NOOPL",       Family::kNop, "nop", Kinds::kM, "m32",   32, "", "0f 1f 40 00"},
    {"NOOPW",       Family::kNop, "nop", Kinds::kM, "m16",   16, "", "66 0f 1f 44 00 00"},
    {"CLD",         Family::kCld, "cld", Kinds::kNone, "",   32, "", "fc"},
    {"STD",         Family::kStd, "std", Kinds::kNone, "",   32, "", "fd"},
};
// clang-format on

// The form of an LLVM opcode, or null when the model does not know it.
const InstructionForm *FormOf(std::string_view opcode);

// Instructions the contract forbids, whatever their operands: port I/O
// (in, out, ins, outs), interrupts (int, int3, into), hlt, and the
// instructions that raise #UD on purpose (ud2 and kin). Reaching one on a
// feasible path is a breach, not a gap in the model.
bool IsForbiddenOpcode(std::string_view opcode);

}  // namespace s3wake::prover

#endif  // PROVER_FORMS_H_
