// The system's own text for an error code, as the runtime puts it into
// its messages.
#pragma once

#include <string>

namespace host::win32 {

// FormatMessageW's text for the code, without trailing blanks, control
// characters and full stops (the message format adds its own stop).
std::string SystemText(unsigned long error);

}  // namespace host::win32
