// The host keeps paths and messages in UTF-8 and hands them to Windows as
// UTF-16, so that a user folder whose name lies outside the ANSI code page
// is reached as it is, not through a best-fit lookalike.
#pragma once

#include <string>
#include <string_view>

namespace host::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

}  // namespace host::win32
