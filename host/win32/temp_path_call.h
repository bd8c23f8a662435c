// Which of the system's calls tells the temporary folder, and what its
// answer is worth. Nothing here needs <windows.h>, so the native tests run
// it with doubles of the system's calls and of the lookup of kernel32's
// exports.
#pragma once

#include <string>

namespace host::win32 {

// GetTempPath2W where the system has it (Windows 11, and Windows 10 and
// Server 2019 with their 2021 updates): for every ordinary user it answers
// what GetTempPathW does, but a program that runs as SYSTEM gets SYSTEM's
// own folder, C:\Windows\SystemTemp, instead of C:\Windows\Temp, where
// every user may create files and folders. lookup(name) answers the
// address of kernel32's export of that name, or null where it has none;
// then the older call, fallback, serves. Both take the same arguments.
template <typename Call, typename Lookup>
Call* TempPathCall(Lookup&& lookup, Call* fallback) {
  // Through void (*)(), the type that stands for any function.
  if (const auto newer = lookup("GetTempPath2W")) {
    return reinterpret_cast<Call*>(reinterpret_cast<void (*)()>(newer));
  }
  return fallback;
}

// The folder that the call reports, with its trailing separator. The
// buffer holds 256 characters but the call is told 255, so a path of up to
// 254 characters and its zero fit. A failed call answers 0, and a path that
// does not fit answers the size it would need, zero included: either way
// there is no temporary folder (empty), never a truncated or stale one.
template <typename Char, typename Call>
std::basic_string<Char> TempFolderFrom(Call* call) {
  Char buffer[256] = {};
  const auto length = call(255, buffer);
  if (length == 0 || length >= 255) return {};
  return std::basic_string<Char>(buffer, length);
}

}  // namespace host::win32
