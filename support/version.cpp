#include "support/version.h"

namespace s3wake {

const char *ToolVersion() { return "s3wake " S3WAKE_TOOL_VERSION; }

}  // namespace s3wake
