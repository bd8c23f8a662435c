// The system's own text for an error code, in the user's language.
#pragma once

#include <string>

namespace host::win32 {

// Without trailing blanks, control characters and full stops: the system's
// texts end in ".\r\n", and every message that quotes one adds its own stop.
std::string SystemErrorText(unsigned long code);

}  // namespace host::win32
