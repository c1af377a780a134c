// The plain error of the tools: one line that says what is wrong. Readers of
// user files refuse with MalformedInput instead (support/malformed_input.h).
#ifndef SUPPORT_ERROR_H_
#define SUPPORT_ERROR_H_

#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

inline llvm::Error Fail(const std::string &message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", message.c_str());
}

}  // namespace s3wake

#endif  // SUPPORT_ERROR_H_
