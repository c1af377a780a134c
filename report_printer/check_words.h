// The words and the JSON of the image contract's properties and findings.
// The checks state only typed facts (image_check/findings.h); these are
// what a table, a failure line and a refusal of `ffs` or `insert` say, and
// the object a report's JSON carries for each finding.
#ifndef REPORT_PRINTER_CHECK_WORDS_H_
#define REPORT_PRINTER_CHECK_WORDS_H_

#include <string>

#include "image_check/findings.h"
#include "image_check/image_check.h"
#include "support/value.h"

namespace s3wake::report {

const char *PropertyName(image_check::PropertyId id);  // "PE header", "sections", ...
// The finding in words: "machine 0x8664, not 0x014C (IA-32)".
std::string FindingText(const image_check::Finding &finding);
// The finding as JSON, {"finding": TOKEN, ...its facts}, worded by
// FindingText.
Value FindingValue(const image_check::Finding &finding);
// The line of an image `ffs` or `insert` does not take: "NAME: breaks the
// image contract: PE header: ...", or "NAME: not a PEIM a PEI core runs in
// place: ..." under the rules of any PEIM.
std::string IntakeRefusalText(const image_check::IntakeRefusal &refusal);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_CHECK_WORDS_H_
