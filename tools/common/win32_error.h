// The system's own text for a Windows error code, in UTF-8, for the one
// line that a tool prints when it fails.
#pragma once

#include <string>

namespace tools {

std::string SystemErrorText(unsigned long code);

}  // namespace tools
