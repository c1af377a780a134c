#include "chipset_model/io_access.h"

#include <algorithm>

namespace s3wake {

const char *OpName(IoOp op) {
  switch (op) {
    case IoOp::kIoRead8: return "IoRead8";
    case IoOp::kIoRead16: return "IoRead16";
    case IoOp::kIoRead32: return "IoRead32";
    case IoOp::kIoRead64: return "IoRead64";
    case IoOp::kIoWrite8: return "IoWrite8";
    case IoOp::kIoWrite16: return "IoWrite16";
    case IoOp::kIoWrite32: return "IoWrite32";
    case IoOp::kIoWrite64: return "IoWrite64";
    case IoOp::kMemRead8: return "MemRead8";
    case IoOp::kMemRead16: return "MemRead16";
    case IoOp::kMemRead32: return "MemRead32";
    case IoOp::kMemRead64: return "MemRead64";
    case IoOp::kMemWrite8: return "MemWrite8";
    case IoOp::kMemWrite16: return "MemWrite16";
    case IoOp::kMemWrite32: return "MemWrite32";
    case IoOp::kMemWrite64: return "MemWrite64";
    case IoOp::kIoRead: return "Io.Read";
    case IoOp::kIoWrite: return "Io.Write";
    case IoOp::kMemRead: return "Mem.Read";
    case IoOp::kMemWrite: return "Mem.Write";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new enumerator has no case.
  return "?";
}

unsigned OpWidthBits(IoOp op) {
  switch (op) {
    case IoOp::kIoRead8: case IoOp::kIoWrite8: case IoOp::kMemRead8: case IoOp::kMemWrite8:
      return 8;
    case IoOp::kIoRead16: case IoOp::kIoWrite16: case IoOp::kMemRead16: case IoOp::kMemWrite16:
      return 16;
    case IoOp::kIoRead32: case IoOp::kIoWrite32: case IoOp::kMemRead32: case IoOp::kMemWrite32:
      return 32;
    case IoOp::kIoRead64: case IoOp::kIoWrite64: case IoOp::kMemRead64: case IoOp::kMemWrite64:
      return 64;
    // The block-transfer members carry no width in their name; FormatAccess relies on getting a
    // number here, not a failure.
    default:
      return 0;
  }
}

bool IsRead(IoOp op) {
  switch (op) {
    case IoOp::kIoRead8: case IoOp::kIoRead16: case IoOp::kIoRead32: case IoOp::kIoRead64:
    case IoOp::kMemRead8: case IoOp::kMemRead16: case IoOp::kMemRead32: case IoOp::kMemRead64:
    case IoOp::kIoRead: case IoOp::kMemRead:
      return true;
    default:
      return false;
  }
}

bool IsIoPortAccess(IoOp op) {
  // Leans on declaration order: the eight sized IoRead and IoWrite members come first in IoOp, so
  // one upper bound is enough. kIoRead and kIoWrite are declared after the memory members and give
  // false. Reordering the enum would change the answer silently.
  return static_cast<unsigned>(op) <= static_cast<unsigned>(IoOp::kIoWrite64);
}

long FirstDifference(const IoTrace &actual, const IoTrace &expected) {
  const auto common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) return static_cast<long>(i);
  }
  // The shorter trace is a prefix of the longer one here, so the first row without a partner is
  // the difference: lengths 3 and 5 give index 3.
  if (actual.size() != expected.size()) return static_cast<long>(common);
  return -1;
}

}  // namespace s3wake
