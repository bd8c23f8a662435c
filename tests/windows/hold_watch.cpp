// Stops a program at the moment it calls ShellExecuteW and tries, from this
// other process, what nobody may do to the file being started while the
// program holds it; then lets the program go on and tries again once it has
// ended, to show that the refusals came from its hold.
//
//   hold_watch <program> <file>
//
// Runs the program as a debuggee with a breakpoint on the first instruction
// of shell32's ShellExecuteW, in the program's own working folder. Prints
// lines "key=value":
//   stopped=yes|no           the program reached ShellExecuteW
//   during_read=allowed|refused, during_write=..., during_rename=...,
//   during_delete=...         what this process could do to the file there
//   after_rename=allowed|refused   the same rename once the program ended
//                                  (the file is renamed back each time)
//   exit_code=<n>
// Exits 0 when it could run the program, 2 when it could not.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Uses the types of <windows.h>.
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const char* Verdict(bool allowed) {
  return allowed ? "allowed" : "refused";
}

bool CanOpen(const std::wstring& file, DWORD access) {
  const HANDLE handle =
      CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

// Renames the file and, when that worked, back again.
bool CanRename(const std::wstring& file) {
  const std::wstring moved = file + L".moved";
  if (!MoveFileW(file.c_str(), moved.c_str())) return false;
  MoveFileW(moved.c_str(), file.c_str());
  return true;
}

// Where ShellExecuteW lies in the debuggee: shell32's base there plus the
// function's offset in this process's own shell32.
void* ShellExecuteIn(HANDLE process) {
  const HMODULE own = LoadLibraryW(L"shell32.dll");
  const auto function = reinterpret_cast<const char*>(GetProcAddress(own, "ShellExecuteW"));
  if (!function) return nullptr;
  HMODULE modules[512];
  DWORD size = 0;
  if (!EnumProcessModules(process, modules, sizeof modules, &size)) return nullptr;
  for (DWORD i = 0; i < size / sizeof(HMODULE); ++i) {
    wchar_t name[MAX_PATH];
    if (GetModuleBaseNameW(process, modules[i], name, MAX_PATH) &&
        _wcsicmp(name, L"shell32.dll") == 0) {
      return reinterpret_cast<char*>(modules[i]) + (function - reinterpret_cast<const char*>(own));
    }
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: hold_watch <program> <file>\n", stderr);
    return 64;
  }
  const std::wstring program = argv[1], file = argv[2];
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process)) {
    std::printf("started=no\nerror=%lu\n", GetLastError());
    return 2;
  }

  void* breakpoint = nullptr;
  unsigned char original = 0;
  bool loader_break_seen = false, stopped = false;
  DWORD exit_code = 0;
  for (bool running = true; running;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 120000)) break;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        exit_code = event.u.ExitProcess.dwExitCode;
        running = false;
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        if (!loader_break_seen) {
          // The loader's own breakpoint: every imported DLL is mapped now.
          loader_break_seen = true;
          breakpoint = ShellExecuteIn(process.hProcess);
          const unsigned char int3 = 0xCC;
          if (breakpoint &&
              ReadProcessMemory(process.hProcess, breakpoint, &original, 1, nullptr) &&
              WriteProcessMemory(process.hProcess, breakpoint, &int3, 1, nullptr)) {
            FlushInstructionCache(process.hProcess, breakpoint, 1);
          } else {
            breakpoint = nullptr;
          }
          break;
        }
        if (record.ExceptionAddress != breakpoint || stopped) break;
        stopped = true;
        std::printf("during_read=%s\n", Verdict(CanOpen(file, GENERIC_READ)));
        std::printf("during_write=%s\n", Verdict(CanOpen(file, GENERIC_WRITE)));
        std::printf("during_rename=%s\n", Verdict(CanRename(file)));
        std::printf("during_delete=%s\n", Verdict(DeleteFileW(file.c_str()) != 0));
        // Put the instruction back and run it.
        WriteProcessMemory(process.hProcess, breakpoint, &original, 1, nullptr);
        FlushInstructionCache(process.hProcess, breakpoint, 1);
        const HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(thread, &context);
#ifdef _WIN64
        context.Rip = reinterpret_cast<DWORD64>(breakpoint);
#else
        context.Eip = reinterpret_cast<DWORD>(breakpoint);
#endif
        SetThreadContext(thread, &context);
        CloseHandle(thread);
        break;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  std::printf("stopped=%s\n", stopped ? "yes" : "no");
  std::printf("after_rename=%s\n", Verdict(CanRename(file)));
  std::printf("exit_code=%lu\n", exit_code);
  std::fflush(stdout);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
