// The errors of the tools, each one line: the plain error of bad input
// (readers of user files refuse with MalformedInput instead,
// support/malformed_input.h), and a failed check, which is not bad input:
// the tools exit 1 for it, not 2.
#ifndef SUPPORT_ERROR_H_
#define SUPPORT_ERROR_H_

#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

// Bad input: an option, a value or a file the tool cannot take.
inline llvm::Error BadInput(const std::string &message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", message.c_str());
}

// A refusal that is a failed check: a placement its proof refuses, a trace
// whose dispatch is not the image's, a result that does not read back.
class CheckFailed : public llvm::ErrorInfo<CheckFailed> {
 public:
  static char ID;
  explicit CheckFailed(std::string message) : message_(std::move(message)) {}
  void log(llvm::raw_ostream &os) const override { os << message_; }
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

 protected:
  // A failed check that carries its refusal as typed data (a bus refusal, a
  // placement refused) and has no message of its own: the printers word it
  // (report_printer/printer.h, ErrorLine), and its log() is that data bare.
  CheckFailed() = default;

 private:
  std::string message_;
};

}  // namespace s3wake

#endif  // SUPPORT_ERROR_H_
