/*
 * Keeps errors typed while words are put in front of them, and stops the program on a bug.
 */
#include "support/error.h"

#include <cstdio>
#include <cstdlib>

#include <llvm/Support/raw_ostream.h>

namespace s3wake {

// LLVM tells error classes apart by the address of ID; its value is unused.
char CheckFailed::ID = 0;
char InContext::ID = 0;

InContext::InContext(std::string context, llvm::Error cause) : context_(std::move(context)) {
  // Splits a joined list into its members, each keeping its type, in order.
  llvm::handleAllErrors(std::move(cause),
                        [this](std::unique_ptr<llvm::ErrorInfoBase> e) { causes_.push_back(std::move(e)); });
}

// The words toString would give "CONTEXT: " + toString(cause): a list's
// members one to a line.
void InContext::log(llvm::raw_ostream &os) const {
  os << context_ << ": ";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (i > 0) os << "\n";
    causes_[i]->log(os);
  }
}

llvm::Error InContext::TakeCause() {
  llvm::Error cause = llvm::Error::success();
  // Joining onto success yields the other error alone, so a single cause comes back unwrapped; a
  // second call returns success.
  for (auto &e : causes_) cause = llvm::joinErrors(std::move(cause), llvm::Error(std::move(e)));
  causes_.clear();
  return cause;
}

llvm::Error WithContext(std::string context, llvm::Error error) {
  // Without this, success would become a failure with no cause.
  if (!error) return llvm::Error::success();
  return llvm::make_error<InContext>(std::move(context), std::move(error));
}

void Bug(const std::string &what) {
  std::fprintf(stderr, "s3wake: bug: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace s3wake
