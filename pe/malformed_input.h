// A file that says something about itself that cannot be true: the field
// that lies, where it sits in the file, and why it cannot be. The reader
// that finds it also says which part of the input the field belongs to, so
// that a report can put the finding under that part.
#ifndef PE_MALFORMED_INPUT_H_
#define PE_MALFORMED_INPUT_H_

#include <cstdint>
#include <string>

#include <llvm/Support/Error.h>

namespace s3wake {

// The parts of an image a finding can belong to, in the order a reader
// meets them.
enum class InputArea : std::uint8_t {
  kPeHeader,     // DOS header, signature, COFF header, optional header
  kSections,     // the section table and what each section claims
  kDirectories,  // the data directories and what they point at
  kEntryPoint,   // AddressOfEntryPoint
  kLayout,       // sizes and alignments of the image in the file and in memory
};

class MalformedInput : public llvm::ErrorInfo<MalformedInput> {
 public:
  static char ID;
  MalformedInput(std::string input, std::string field, std::uint64_t offset, std::string reason,
                 InputArea area)
      : input_(std::move(input)), field_(std::move(field)), offset_(offset), reason_(std::move(reason)),
        area_(area) {}

  // "FILE: FIELD at 0xOFFSET: REASON", one line.
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }

  const std::string &Input() const { return input_; }
  const std::string &Field() const { return field_; }
  std::uint64_t Offset() const { return offset_; }
  const std::string &Reason() const { return reason_; }
  InputArea Area() const { return area_; }

 private:
  std::string input_;
  std::string field_;
  std::uint64_t offset_;
  std::string reason_;
  InputArea area_;
};

}  // namespace s3wake

#endif  // PE_MALFORMED_INPUT_H_
