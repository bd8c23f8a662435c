#include "host/win32/system_error.h"

#include <iterator>

#include "host/win32/wide_text.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace host::win32 {

std::string SystemErrorText(unsigned long code, const wchar_t* insert) {
  wchar_t buffer[256];
  // Every insert a text may name (%1 to %9) is the one given; should the
  // text not take it, it is given none.
  DWORD_PTR inserts[9];
  for (DWORD_PTR& each : inserts) each = reinterpret_cast<DWORD_PTR>(insert);
  DWORD length = insert ? FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                         nullptr, code, 0, buffer, std::size(buffer),
                                         reinterpret_cast<va_list*>(inserts))
                        : 0;
  if (length == 0) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, buffer, std::size(buffer), nullptr);
  }
  std::string text = Utf8(std::wstring_view(buffer, length));
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace host::win32
