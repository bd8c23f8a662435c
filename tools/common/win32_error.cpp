#include "tools/common/win32_error.h"

#include "host/win32/system_error.h"

namespace tools {

// The host's text, trimmed as its messages quote it; a code the system has
// no text for is still named.
std::string SystemErrorText(unsigned long code) {
  std::string text = host::win32::SystemErrorText(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace tools
