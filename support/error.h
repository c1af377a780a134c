// The errors of the tools, each one line: the plain error of bad input
// (readers of user files refuse with MalformedInput instead,
// support/malformed_input.h), a failed check, which is not bad input (the
// tools exit 1 for it, not 2), and either of them with the words of where it
// was met put in front, its kind kept. A broken invariant is none of these:
// it is a bug, and the tool stops (Bug).
#ifndef SUPPORT_ERROR_H_
#define SUPPORT_ERROR_H_

#include <memory>
#include <string>
#include <vector>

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

// An error met on the way to something: "CONTEXT: CAUSE", as one line.
// The cause stays the typed error it was, so that a caller further up still
// tells a failed check from bad input, or a malformed file from either.
class InContext : public llvm::ErrorInfo<InContext> {
 public:
  static char ID;
  InContext(std::string context, llvm::Error cause);
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

  const std::string &Context() const { return context_; }
  // The cause, given back as the error it was, for a printer to word a
  // typed refusal in it as its own; the context is empty of it after.
  llvm::Error TakeCause();
  // The first cause of type T, or null: through contexts within contexts.
  template <typename T>
  const T *Cause() const {
    for (const auto &cause : causes_) {
      if (cause->isA<T>()) return static_cast<const T *>(cause.get());
      if (cause->isA<InContext>()) {
        if (const T *found = static_cast<const InContext *>(cause.get())->Cause<T>()) return found;
      }
    }
    return nullptr;
  }

 private:
  std::string context_;
  // More than one when the cause was a list of errors (llvm::joinErrors).
  std::vector<std::unique_ptr<llvm::ErrorInfoBase>> causes_;
};

// `error` with "CONTEXT: " in front of its words; success stays success.
llvm::Error WithContext(std::string context, llvm::Error error);

// A broken invariant of the tools themselves, never of their input: one
// line on stderr ("s3wake: bug: WHAT") and an abort, so that it is never
// mistaken for a refusal of bad input or for a failed check.
[[noreturn]] void Bug(const std::string &what);

}  // namespace s3wake

#endif  // SUPPORT_ERROR_H_
