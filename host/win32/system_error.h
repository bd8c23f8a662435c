// The system's own text for an error code, in the user's language.
#pragma once

#include <string>

namespace host::win32 {

// Without trailing blanks, control characters and full stops: the system's
// texts end in ".\r\n", and every message that quotes one adds its own stop.
// Some texts name what failed ("%1 is not a valid Win32 application"): the
// insert, when given, stands there.
std::string SystemErrorText(unsigned long code, const wchar_t* insert = nullptr);

}  // namespace host::win32
