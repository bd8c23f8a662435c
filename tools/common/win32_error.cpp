#include "tools/common/win32_error.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/win32/wide_text.h"

namespace tools {

std::string SystemErrorText(unsigned long code) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text / sizeof text[0], nullptr);
  // The system ends its texts with a full stop and a line break; the tool's
  // line has its own end.
  while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                        text[length - 1] == L'.' || text[length - 1] == L' ')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return host::win32::Utf8(std::wstring_view(text, length));
}

}  // namespace tools
