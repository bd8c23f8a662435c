// Every entry point that the host calls beyond kernel32, one table per DLL.
// Each table is filled from its DLL in the system folder when it is first
// asked for (see system_library.h); a DLL or entry point that is not there
// raises EOSError, which ends the run through the fatal-error report. The
// members bear the names of the functions they point to, so that a call
// reads as the call of the function itself.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// These use the types of <windows.h>.
#include <bcrypt.h>
#include <shellapi.h>

namespace host::win32 {

struct User32Calls {
  decltype(&::CreateWindowExW) CreateWindowExW;
  decltype(&::DefWindowProcW) DefWindowProcW;
  decltype(&::DestroyWindow) DestroyWindow;
  decltype(&::GetSystemMetrics) GetSystemMetrics;
  decltype(&::LoadIconW) LoadIconW;
  decltype(&::LoadStringW) LoadStringW;
  decltype(&::MessageBoxW) MessageBoxW;
  decltype(&::RegisterClassW) RegisterClassW;
  decltype(&::SetWindowTextW) SetWindowTextW;
  decltype(&::UnregisterClassW) UnregisterClassW;
};
const User32Calls& User32();

struct Shell32Calls {
  decltype(&::ShellExecuteW) ShellExecuteW;
};
const Shell32Calls& Shell32();

struct BcryptCalls {
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
  decltype(&::BCryptGetProperty) BCryptGetProperty;
  decltype(&::BCryptCreateHash) BCryptCreateHash;
  decltype(&::BCryptHashData) BCryptHashData;
  decltype(&::BCryptFinishHash) BCryptFinishHash;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
};
const BcryptCalls& Bcrypt();

// The report's last resort: user32's MessageBoxW, or null when user32 or
// the function cannot be had. Raises nothing.
decltype(&::MessageBoxW) PlainMessageBox() noexcept;

}  // namespace host::win32
