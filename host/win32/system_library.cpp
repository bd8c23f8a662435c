#include "host/win32/system_library.h"

#include <cwchar>
#include <string>

#include "host/exceptions.h"
#include "host/win32/wide_text.h"

namespace host::win32 {

namespace {

// From the 2011 loader update on, and so absent from older headers' view.
constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
using SetDefaultDllDirectoriesFn = BOOL WINAPI(DWORD);

bool default_directories_set = false;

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

FARPROC SystemProcAddress(const wchar_t* dll, const char* name) {
  const HMODULE module = LoadSystemLibrary(dll);
  const FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
  if (!proc) {
    // TODO(issue owner): the runtime's class and wording for a missing
    // system DLL or entry point.
    Raise<EInOutError>(Utf8(dll) + ": " + name, static_cast<int>(GetLastError()));
  }
  return proc;
}

}  // namespace host::win32
