#include "host/win32/system_library.h"

// <windows.h>, through the header above, defines FormatMessage as a macro
// that would rename the host's function of that name.
#undef FormatMessage

#include <cwchar>

#include "host/exceptions.h"
#include "host/win32/system_error.h"
#include "host/win32/wide_text.h"

namespace host::win32 {

namespace {

// From the 2011 loader update on, and so absent from older headers' view.
constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
using SetDefaultDllDirectoriesFn = BOOL WINAPI(DWORD);

// Constant-initialised: it is set before the C runtime's start-up, whose
// initialisers must not reset it.
constinit bool default_directories_set = false;

}  // namespace

void NarrowDllSearch() noexcept {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn*>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set_default && set_default(kSearchSystem32)) {
    default_directories_set = true;
    return;
  }
  // Takes the current folder out of the search; the program's folder stays,
  // which LoadSystemLibrary's full paths step around.
  SetDllDirectoryW(L"");
}

HMODULE LoadSystemLibrary(const wchar_t* name) noexcept {
  if (default_directories_set) return LoadLibraryExW(name, nullptr, kSearchSystem32);
  wchar_t path[MAX_PATH];
  const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
  const std::size_t length = std::wcslen(name);
  if (folder == 0 || folder + 1 + length >= MAX_PATH) return nullptr;
  path[folder] = L'\\';
  std::wmemcpy(path + folder + 1, name, length + 1);
  // The DLL's own imports are then looked for beside it, in the system folder.
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

SystemLibrary::SystemLibrary(const wchar_t* name) : name_(name), module_(LoadSystemLibrary(name)) {
  if (!module_) {
    const DWORD error = GetLastError();
    Raise<EOSError>(
        FormatMessage(messages::kLibraryNotLoaded, {Utf8(name), SystemErrorText(error)}),
        static_cast<int>(error));
  }
}

FARPROC SystemLibrary::Address(const char* name) const {
  const FARPROC proc = GetProcAddress(module_, name);
  if (!proc) {
    Raise<EOSError>(FormatMessage(messages::kEntryPointNotFound, {name, Utf8(name_)}),
                    static_cast<int>(GetLastError()));
  }
  return proc;
}

}  // namespace host::win32
