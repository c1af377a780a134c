// A file that says something about itself that cannot be true: the
// structure or field that lies, where it sits in the input, and why it
// cannot be. Every reader of user files (PE images, firmware volumes and
// files) refuses with this one type (a reader may add what it alone knows,
// as the PE reader adds the part of the image, pe::MalformedPe), so that a
// tool prints one line for any of them.
#ifndef SUPPORT_MALFORMED_INPUT_H_
#define SUPPORT_MALFORMED_INPUT_H_

#include <cstdint>
#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

class MalformedInput : public llvm::ErrorInfo<MalformedInput> {
 public:
  static char ID;
  MalformedInput(std::string input, std::string structure, std::uint64_t offset, std::string reason)
      : input_(std::move(input)), structure_(std::move(structure)), offset_(offset), reason_(std::move(reason)) {}

  // "INPUT: STRUCTURE at 0xOFFSET: REASON", one line.
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

  const std::string &Input() const { return input_; }
  const std::string &Structure() const { return structure_; }
  std::uint64_t Offset() const { return offset_; }
  const std::string &Reason() const { return reason_; }

 private:
  std::string input_;
  std::string structure_;
  std::uint64_t offset_;
  std::string reason_;
};

}  // namespace s3wake

#endif  // SUPPORT_MALFORMED_INPUT_H_
