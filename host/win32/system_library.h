// DLLs that the Windows programs use beyond kernel32, loaded from the system
// folder only. Windows looks for a DLL in the program's own folder first,
// and an installer is started from a download folder where anybody's files
// may lie; only the names on the KnownDLLs list are always taken from the
// system. So the programs import nothing else statically, narrow the DLL
// search before anything else runs, and reach every other DLL through here.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace host::win32 {

// Restricts the DLL search of the whole process to the system folder, for
// the DLLs this program loads and for those the system loads on its behalf.
// Where the loader lacks SetDefaultDllDirectories (a Windows 7 without its
// 2011 update) the program's own folder stays in the search for implicit
// loads, so LoadSystemLibrary then names each DLL by its full path. Runs
// before the C runtime is set up: it calls kernel32 and nothing else.
void NarrowDllSearch() noexcept;

// The DLL of that name from the system folder, or null when it is not there.
HMODULE LoadSystemLibrary(const wchar_t* name) noexcept;

// One DLL of the system folder, loaded when made.
class SystemLibrary {
 public:
  // Raises EOSError, naming the DLL, when it cannot be loaded.
  explicit SystemLibrary(const wchar_t* name);

  // An entry point, typed as the declaration of <windows.h> has it, e.g.
  // Proc<decltype(::MessageBoxW)>("MessageBoxW"); raises EOSError, naming
  // the entry point and the DLL, when the DLL lacks it.
  template <typename Function>
  Function* Proc(const char* name) const {
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(Address(name)));
  }

 private:
  FARPROC Address(const char* name) const;

  const wchar_t* name_;
  HMODULE module_;
};

// One entry point of one DLL, for a call made once.
template <typename Function>
Function* SystemProc(const wchar_t* dll, const char* name) {
  return SystemLibrary(dll).Proc<Function>(name);
}

}  // namespace host::win32
