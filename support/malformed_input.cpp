#include "support/malformed_input.h"

#include "support/error.h"

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

namespace s3wake {

char MalformedInput::ID = 0;

void MalformedInput::log(llvm::raw_ostream &os) const {
  os << fmt::format("{}: {} at 0x{:X}: {}", input_, structure_, offset_, reason_);
}

}  // namespace s3wake
