// A stand-in for a DLL that a stranger leaves beside a program: copied under
// the name of a system DLL, it records every process that loads it. On
// loading it appends the loading program's path and a line break (UTF-16)
// to "<its own path>.loaded", a file beside itself. It exports nothing, so
// a program that imports from the DLL it stands in for fails to start.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH + 16];
  const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  std::wcscpy(marker + length, L".loaded");
  const HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  wchar_t program[MAX_PATH + 2];
  DWORD size = GetModuleFileNameW(nullptr, program, MAX_PATH);
  program[size++] = L'\n';
  DWORD written = 0;
  WriteFile(file, program, size * sizeof(wchar_t), &written, nullptr);
  CloseHandle(file);
  return TRUE;
}
