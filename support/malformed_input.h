// A file that says something about itself that cannot be true: the
// structure or field that lies, where it sits in the input, and why it
// cannot be. Every reader of user files (PE images, firmware volumes and
// files) refuses with this one type, so that a tool prints one line for any
// of them and a report can put a PE finding under the part of the image it
// belongs to.
#ifndef SUPPORT_MALFORMED_INPUT_H_
#define SUPPORT_MALFORMED_INPUT_H_

#include <cstdint>
#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

// The parts of a PE image a finding can belong to, in the order a reader
// meets them; kNone for a finding in another kind of input.
enum class InputArea : std::uint8_t {
  kNone,
  kPeHeader,     // DOS header, signature, COFF header, optional header
  kSections,     // the section table and what each section claims
  kDirectories,  // the data directories and what they point at
  kEntryPoint,   // AddressOfEntryPoint
  kLayout,       // sizes and alignments of the image in the file and in memory
};

class MalformedInput : public llvm::ErrorInfo<MalformedInput> {
 public:
  static char ID;
  MalformedInput(std::string input, std::string structure, std::uint64_t offset, std::string reason,
                 InputArea area = InputArea::kNone)
      : input_(std::move(input)), structure_(std::move(structure)), offset_(offset), reason_(std::move(reason)),
        area_(area) {}

  // "INPUT: STRUCTURE at 0xOFFSET: REASON", one line.
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

  const std::string &Input() const { return input_; }
  const std::string &Structure() const { return structure_; }
  std::uint64_t Offset() const { return offset_; }
  const std::string &Reason() const { return reason_; }
  InputArea Area() const { return area_; }

 private:
  std::string input_;
  std::string structure_;
  std::uint64_t offset_;
  std::string reason_;
  InputArea area_;
};

}  // namespace s3wake

#endif  // SUPPORT_MALFORMED_INPUT_H_
