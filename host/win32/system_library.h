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
// loads, so LoadSystemLibrary then names each DLL by its full path.
void NarrowDllSearch() noexcept;

// The DLL of that name from the system folder, or null when it is not there.
HMODULE LoadSystemLibrary(const wchar_t* name) noexcept;

// The entry point of a system DLL; raises an exception that ends the run
// through the fatal-error report when the DLL or the entry point is missing.
FARPROC SystemProcAddress(const wchar_t* dll, const char* name);

template <typename Function>
Function* SystemProc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(SystemProcAddress(dll, name)));
}

}  // namespace host::win32
