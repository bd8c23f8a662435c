/*
 * Turns a system error code into the system's UTF-8 text for it, with the closing stop and line
 * break trimmed.
 */
#include "host/win32/system_text.h"

#include <iterator>

#include "host/win32/wide_text.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace host::win32 {

std::string SystemText(unsigned long error) {
  wchar_t buffer[256];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, buffer, std::size(buffer), nullptr);
  // A failed lookup answers a length of 0, so the text is then empty.
  std::string text = Utf8(std::wstring_view(buffer, length));
  // The system's texts end in ".\r\n".
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace host::win32
