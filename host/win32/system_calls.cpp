#include "host/win32/system_calls.h"

#include "host/win32/system_library.h"

namespace host::win32 {

// A member of a table, filled from `library` with the entry point of the
// member's own name and the type that <windows.h> declares for it.
#define ENTRY_POINT(name) .name = library.Proc<decltype(::name)>(#name)

const User32Calls& User32() {
  // A table that could not be filled raises, is left unmade and is tried
  // again by the next call: the fatal-error report asks for it once more.
  static const User32Calls calls = [] {
    const SystemLibrary library(L"user32.dll");
    return User32Calls{
        ENTRY_POINT(CreateWindowExW),  ENTRY_POINT(DefWindowProcW), ENTRY_POINT(DestroyWindow),
        ENTRY_POINT(GetSystemMetrics), ENTRY_POINT(LoadIconW),      ENTRY_POINT(LoadStringW),
        ENTRY_POINT(MessageBoxW),      ENTRY_POINT(RegisterClassW), ENTRY_POINT(SetWindowTextW),
        ENTRY_POINT(UnregisterClassW),
    };
  }();
  return calls;
}

const Shell32Calls& Shell32() {
  static const Shell32Calls calls = [] {
    const SystemLibrary library(L"shell32.dll");
    return Shell32Calls{ENTRY_POINT(ShellExecuteW)};
  }();
  return calls;
}

const BcryptCalls& Bcrypt() {
  static const BcryptCalls calls = [] {
    const SystemLibrary library(L"bcrypt.dll");
    return BcryptCalls{
        ENTRY_POINT(BCryptOpenAlgorithmProvider),
        ENTRY_POINT(BCryptGetProperty),
        ENTRY_POINT(BCryptCreateHash),
        ENTRY_POINT(BCryptHashData),
        ENTRY_POINT(BCryptFinishHash),
        ENTRY_POINT(BCryptDestroyHash),
        ENTRY_POINT(BCryptCloseAlgorithmProvider),
    };
  }();
  return calls;
}

#undef ENTRY_POINT

decltype(&::MessageBoxW) PlainMessageBox() noexcept {
  const HMODULE user32 = LoadSystemLibrary(L"user32.dll");
  return user32 ? reinterpret_cast<decltype(&::MessageBoxW)>(
                      reinterpret_cast<void (*)()>(GetProcAddress(user32, "MessageBoxW")))
                : nullptr;
}

}  // namespace host::win32
