#include "tests/model_vs_unicorn.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "prover/semantics.h"

namespace s3wake::testing {
namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kTopPage = (std::uint64_t{1} << 32) - kPage;
constexpr std::array<int, 8> kUcRegs = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                        UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr std::array<const char *, 8> kRegNames = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr std::uint32_t kEflagsReserved = 1u << 1;  // always reads 1

struct Flag {
  std::uint32_t Bit;
  const char *Name;
};
constexpr Flag kFlagNames[] = {{prover::kEflagsCf, "CF"}, {prover::kEflagsPf, "PF"}, {prover::kEflagsAf, "AF"},
                               {prover::kEflagsZf, "ZF"}, {prover::kEflagsSf, "SF"}, {prover::kEflagsDf, "DF"},
                               {prover::kEflagsOf, "OF"}};

// Values at the edges of 8-, 16- and 32-bit arithmetic, signed and
// unsigned: where carries, overflows and sign changes happen.
constexpr std::uint32_t kEdges[] = {0x00000000, 0x00000001, 0x0000007F, 0x00000080, 0x000000FF, 0x00007FFF,
                                    0x00008000, 0x0000FFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF80,
                                    0x0000000F, 0x00000010, 0xFFFF8000, 0x00010000};

std::uint8_t ByteAt(const std::map<std::uint32_t, std::uint8_t> &memory, std::uint32_t address) {
  const auto it = memory.find(address);
  return it == memory.end() ? 0 : it->second;
}

// Data pages cannot be run: the fetch of a jump's target there ends the run
// before Unicorn 2.0.1 translates random bytes (some of which abort its
// code generator).
bool MapPage(uc_engine *uc, std::uint64_t page, std::uint32_t prot = UC_PROT_READ | UC_PROT_WRITE) {
  const uc_err err = uc_mem_map(uc, page, kPage, prot);
  return err == UC_ERR_OK || err == UC_ERR_MAP;  // UC_ERR_MAP: already mapped
}

// Stops before a second instruction runs: Unicorn 2.0.1's instruction count
// alone let a branch into the instruction's own page run on to the page's
// end.
void StopAtTheNext(uc_engine *uc, std::uint64_t address, std::uint32_t, void *user) {
  auto *run = static_cast<UnicornCpu::Stop *>(user);
  if (!run->Began) {
    run->Began = true;
    return;
  }
  run->Next = address;
  uc_emu_stop(uc);
}

// Memory the instruction reaches that nobody wrote: zeros, as the model
// reads it, mapped on the touch. An access past 4 GiB stays a fault; so does
// the fetch of the next instruction at a jump's target, which ends the run
// (a page mapped during translation takes Unicorn 2.0.1 down).
bool MapOnTouch(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void *user) {
  auto *run = static_cast<UnicornCpu::Stop *>(user);
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    run->Fetched = address;
    return false;
  }
  // The top page too: Unicorn 2.0.1 wraps a fetch there into page 0 and
  // aborts in its code generator.
  if (address + static_cast<std::uint64_t>(std::max(size, 1)) > kTopPage) {
    run->PastTheTop = true;
    return false;
  }
  const std::uint64_t first = address & ~(kPage - 1);
  const std::uint64_t last = (address + static_cast<std::uint64_t>(std::max(size, 1)) - 1) & ~(kPage - 1);
  for (std::uint64_t page = first; page <= last && page < (std::uint64_t{1} << 32); page += kPage) {
    if (!MapPage(uc, page)) return false;
  }
  return true;
}

void RecordWrite(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t, void *user) {
  auto *written = static_cast<std::vector<std::uint32_t> *>(user);
  for (int i = 0; i < size; ++i) written->push_back(static_cast<std::uint32_t>(address + static_cast<std::uint64_t>(i)));
}

}  // namespace

UnicornCpu::UnicornCpu() {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) uc_ = nullptr;
}

UnicornCpu::~UnicornCpu() {
  if (uc_ != nullptr) uc_close(uc_);
}

llvm::Expected<prover::ConcreteState> UnicornCpu::Run(const std::vector<std::uint8_t> &bytes,
                                                      const prover::ConcreteState &before,
                                                      std::vector<std::uint32_t> *written) {
  auto fail = [](const std::string &what) {
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", what.c_str());
  };
  if (uc_ == nullptr) return fail("Unicorn did not open");
  // A fresh memory: what the last run mapped goes, its translations first
  // (a write to a page that still has some makes Unicorn 2.0.1 allocate a
  // bitmap it never frees).
  const std::uint64_t code_page = before.Eip & ~(kPage - 1);
  uc_ctl_remove_cache(uc_, code_page, code_page + 2 * kPage);
  uc_mem_region *regions = nullptr;
  std::uint32_t count = 0;
  if (uc_mem_regions(uc_, &regions, &count) == UC_ERR_OK) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (std::uint32_t i = 0; i < count; ++i) spans.emplace_back(regions[i].begin, regions[i].end - regions[i].begin + 1);
    uc_free(regions);
    for (const auto &[begin, size] : spans) uc_mem_unmap(uc_, begin, size);
  }
  for (const auto &[address, value] : before.Memory) {
    if (!MapPage(uc_, address & ~(kPage - 1))) return fail(fmt::format("cannot map {:#010x}", address));
    uc_mem_write(uc_, address, &value, 1);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = std::uint64_t{before.Eip} + i;
    const std::uint64_t page = at & ~(kPage - 1);
    if (!MapPage(uc_, page, UC_PROT_ALL) || uc_mem_protect(uc_, page, kPage, UC_PROT_ALL) != UC_ERR_OK) {
      return fail("cannot map the instruction");
    }
    uc_mem_write(uc_, at, &bytes[i], 1);
  }
  // The page after the instruction's, zeros as the model reads them: a
  // branch into the instruction's own page is then translated up to the
  // page's end without a fault, and stopped at its target.
  const std::uint64_t after_page = ((std::uint64_t{before.Eip} + bytes.size() - 1) & ~(kPage - 1)) + kPage;
  // Only when nothing else sits there: random bytes, translated, can abort
  // Unicorn 2.0.1's code generator.
  const auto data_there = before.Memory.lower_bound(static_cast<std::uint32_t>(after_page));
  const bool free_page = data_there == before.Memory.end() || data_there->first >= after_page + kPage;
  if (after_page < kTopPage && free_page &&
      (!MapPage(uc_, after_page, UC_PROT_ALL) || uc_mem_protect(uc_, after_page, kPage, UC_PROT_ALL) != UC_ERR_OK)) {
    return fail("cannot map the page after the instruction");
  }

  for (std::size_t i = 0; i < kUcRegs.size(); ++i) uc_reg_write(uc_, kUcRegs[i], &before.Regs[i]);
  const std::uint32_t eflags = (before.Eflags & prover::kEflagsModelled) | kEflagsReserved;
  uc_reg_write(uc_, UC_X86_REG_EFLAGS, &eflags);
  uc_reg_write(uc_, UC_X86_REG_EIP, &before.Eip);

  uc_hook unmapped = 0, writes = 0, code = 0;
  stop_ = Stop{};
  uc_hook_add(uc_, &code, UC_HOOK_CODE, reinterpret_cast<void *>(&StopAtTheNext), &stop_, 1, 0);
  uc_hook_add(uc_, &unmapped, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void *>(&MapOnTouch),
              &stop_, 1, 0);
  uc_hook_add(uc_, &writes, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&RecordWrite), written, 1, 0);
  const uc_err err = uc_emu_start(uc_, before.Eip, std::uint64_t{1} << 40, 0, 1);
  uc_hook_del(uc_, unmapped);
  uc_hook_del(uc_, writes);
  uc_hook_del(uc_, code);
  // The instruction ran and control went to a page nobody mapped: done,
  // at that eip.
  const bool went_away = (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) && stop_.Fetched &&
                         *stop_.Fetched != before.Eip;
  if (err != UC_ERR_OK && !went_away) return fail(std::string("Unicorn stopped: ") + uc_strerror(err));

  prover::ConcreteState after = before;
  for (std::size_t i = 0; i < kUcRegs.size(); ++i) uc_reg_read(uc_, kUcRegs[i], &after.Regs[i]);
  uc_reg_read(uc_, UC_X86_REG_EFLAGS, &after.Eflags);
  uc_reg_read(uc_, UC_X86_REG_EIP, &after.Eip);
  if (went_away) after.Eip = static_cast<std::uint32_t>(*stop_.Fetched);
  if (stop_.Next) after.Eip = static_cast<std::uint32_t>(*stop_.Next);
  for (const std::uint32_t address : *written) {
    std::uint8_t value = 0;
    uc_mem_read(uc_, address, &value, 1);
    after.Memory[address] = value;
  }
  return after;
}

llvm::Expected<Comparison> CompareWithUnicorn(UnicornCpu &cpu, const std::vector<std::uint8_t> &bytes,
                                              const prover::ConcreteState &given) {
  const prover::Decoded decoded = prover::DecodeAt(bytes.data(), bytes.size(), given.Eip);
  // Both read the instruction's own bytes where it sits, and nothing after
  // them: Unicorn translates ahead of the one instruction it runs, and 2.0.1
  // aborts translating some bytes no instruction here reaches (ff ef).
  const std::vector<std::uint8_t> &own = decoded.Bytes.empty() ? bytes : decoded.Bytes;
  prover::ConcreteState before = given;
  for (std::size_t i = 0; i < own.size(); ++i) before.Memory[before.Eip + static_cast<std::uint32_t>(i)] = own[i];
  auto model = prover::RunConcrete(own, before);
  if (!model) return model.takeError();
  Comparison result;
  if (decoded.Opcode == "RETI32" && decoded.Inst.getNumOperands() > 0 && decoded.Inst.getOperand(0).isImm() &&
      (decoded.Inst.getOperand(0).getImm() & 0x8000) != 0) {
    result.UnicornSignExtendsRetCount = true;
    return result;
  }
  for (const std::uint32_t address : model->Written) {
    if ((address & ~std::uint32_t{kPage - 1}) == (before.Eip & ~std::uint32_t{kPage - 1})) {
      result.WritesItsOwnPage = true;
      return result;
    }
  }
  std::vector<std::uint32_t> written;
  std::vector<std::string> &out = result.Differences;
  auto unicorn = cpu.Run(own, before, &written);
  if (!unicorn) {
    const std::string why = llvm::toString(unicorn.takeError());
    if (cpu.CrossedTheTop()) {
      result.PastTheTop = true;
    } else {
      out.push_back(why + "; the model ran it");
    }
    return result;
  }
  const prover::ConcreteState &m = model->After, &u = *unicorn;
  for (std::size_t i = 0; i < kRegNames.size(); ++i) {
    if (m.Regs[i] != u.Regs[i]) {
      out.push_back(fmt::format("{}: model {:#010x}, Unicorn {:#010x}", kRegNames[i], m.Regs[i], u.Regs[i]));
    }
  }
  if (m.Eip != u.Eip) out.push_back(fmt::format("eip: model {:#010x}, Unicorn {:#010x}", m.Eip, u.Eip));
  for (const Flag &f : kFlagNames) {
    if ((model->UndefinedFlags & f.Bit) != 0) continue;  // either value is the architecture's
    if ((m.Eflags & f.Bit) != (u.Eflags & f.Bit)) {
      out.push_back(fmt::format("{}: model {}, Unicorn {}", f.Name, (m.Eflags & f.Bit) != 0, (u.Eflags & f.Bit) != 0));
    }
  }
  std::set<std::uint32_t> touched(written.begin(), written.end());
  touched.insert(model->Written.begin(), model->Written.end());
  for (const std::uint32_t address : touched) {
    const std::uint8_t a = ByteAt(m.Memory, address), b = ByteAt(u.Memory, address);
    if (a != b) out.push_back(fmt::format("byte at {:#010x}: model {:#04x}, Unicorn {:#04x}", address, a, b));
  }
  return result;
}

prover::ConcreteState RandomState(std::mt19937 &rng) {
  prover::ConcreteState s;
  for (std::uint32_t &r : s.Regs) {
    switch (rng() % 4) {
      case 0: r = static_cast<std::uint32_t>(rng()); break;
      case 1: r = kEdges[rng() % std::size(kEdges)]; break;
      case 2: r = kEdges[rng() % std::size(kEdges)] + static_cast<std::uint32_t>(rng() % 16) - 8; break;
      default: r = static_cast<std::uint32_t>(rng() % 256); break;
    }
  }
  s.Eflags = static_cast<std::uint32_t>(rng()) & prover::kEflagsModelled;
  s.Eip = kInstructionAddress;
  FillAroundRegisters(rng, &s);
  return s;
}

void FillAroundRegisters(std::mt19937 &rng, prover::ConcreteState *s) {
  for (const std::uint32_t r : s->Regs) {
    for (std::uint32_t off = 0; off < 48; ++off) {
      const std::uint32_t at = r - 16 + off;
      if ((at & ~std::uint32_t{kPage - 1}) == kInstructionAddress) continue;  // the instruction's page
      if (at >= kTopPage) continue;
      s->Memory[at] = static_cast<std::uint8_t>(rng());
    }
  }
}

std::string StateText(const prover::ConcreteState &s) {
  std::string text;
  for (std::size_t i = 0; i < kRegNames.size(); ++i) text += fmt::format("{}={:#010x} ", kRegNames[i], s.Regs[i]);
  return text + fmt::format("eflags={:#06x} eip={:#010x}", s.Eflags, s.Eip);
}

}  // namespace s3wake::testing
