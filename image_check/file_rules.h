// The image contract's rules on the file alone, nothing run: the PE header,
// the sections, the data directories, the entry point and the run-in-place
// layout, each under the module's rules or under those of any PEIM a PEI
// core runs in place.
#ifndef IMAGE_CHECK_FILE_RULES_H_
#define IMAGE_CHECK_FILE_RULES_H_

#include "image_check/image_check.h"

namespace s3wake::image_check {

Property CheckHeader(const pe::PeFile &file, Rules rules);
Property CheckSections(const pe::PeFile &file, Rules rules);
Property CheckDirectories(const pe::PeFile &file, Rules rules);
Property CheckEntry(const pe::PeFile &file, const Options &options, Rules rules);
Property CheckRunInPlace(const pe::PeFile &file);

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_FILE_RULES_H_
