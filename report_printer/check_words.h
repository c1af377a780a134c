// The words of the image contract's properties and findings. The checks
// state only numbers, names and objects (image_check/findings.h); these are
// what a table, a failure line and a refusal of `ffs` or `insert` say.
#ifndef REPORT_PRINTER_CHECK_WORDS_H_
#define REPORT_PRINTER_CHECK_WORDS_H_

#include <string>

#include "image_check/findings.h"
#include "image_check/image_check.h"

namespace s3wake::image_check {

const char *PropertyName(PropertyId id);  // "PE header", "sections", ...
// The finding in words: "machine 0x8664, not 0x014C (IA-32)".
std::string FindingText(const Finding &finding);
// What `ffs` and `insert` take: success, or the error whose one line names
// the first file property under `rules` that fails.
llvm::Error CheckIntake(const pe::PeFile &file, Rules rules);

}  // namespace s3wake::image_check

#endif  // REPORT_PRINTER_CHECK_WORDS_H_
