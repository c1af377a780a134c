// The tool's name and version, as --version prints it and a recording
// names the tool that made it.
#ifndef SUPPORT_VERSION_H_
#define SUPPORT_VERSION_H_

namespace s3wake {

// "s3wake" and the project's version.
const char *ToolVersion();

}  // namespace s3wake

#endif  // SUPPORT_VERSION_H_
