// One call of the CPU I/O service as seen on the bus: which member, which
// address, which value. Traces of these are what every test compares.
#ifndef CHIPSET_MODEL_IO_ACCESS_H_
#define CHIPSET_MODEL_IO_ACCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace s3wake {

// Every member of the CPU I/O PPI, so that a call of one the module has no
// business calling still shows up in the trace by its name.
enum class IoOp : std::uint8_t {
  kIoRead8, kIoRead16, kIoRead32, kIoRead64,
  kIoWrite8, kIoWrite16, kIoWrite32, kIoWrite64,
  kMemRead8, kMemRead16, kMemRead32, kMemRead64,
  kMemWrite8, kMemWrite16, kMemWrite32, kMemWrite64,
  kIoRead, kIoWrite, kMemRead, kMemWrite,  // the Io/Mem block-transfer members
};

struct IoAccess {
  IoOp Op;
  std::uint64_t Port;  // the 64-bit Address argument, as passed
  std::uint64_t Data;  // value written, or value the read returned

  friend bool operator==(const IoAccess &a, const IoAccess &b) {
    return a.Op == b.Op && a.Port == b.Port && a.Data == b.Data;
  }
  friend bool operator!=(const IoAccess &a, const IoAccess &b) { return !(a == b); }
};

using IoTrace = std::vector<IoAccess>;

const char *OpName(IoOp op);          // the PPI member's name, "IoWrite8"
unsigned OpWidthBits(IoOp op);        // 8..64, 0 for the block members
bool IsRead(IoOp op);
bool IsIoPortAccess(IoOp op);         // IoRead8..IoWrite64

// Index of the first row where two traces part, or -1 when they agree.
long FirstDifference(const IoTrace &actual, const IoTrace &expected);

}  // namespace s3wake

#endif  // CHIPSET_MODEL_IO_ACCESS_H_
