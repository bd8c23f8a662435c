// Runs a program as a debuggee and tries, from this other process, what
// nobody may do to the file that the program starts:
//
//   hold_watch watch <program> <file>
//     Stops the program as it enters shell32's ShellExecuteW and tries to
//     read, write, rename and delete the file there, and to rename the
//     folder that holds it; lets it go on and, once it has ended, tries the
//     file's rename again, to show that the refusals came from the
//     program's hold.
//   hold_watch swap <program> <file>
//     Stops the program as it enters CreateFileW to open the file for
//     reading only (the hold) and changes one byte of the file there, in the
//     moment between the program's writing and its hold; then watches
//     whether the program still reaches ShellExecuteW.
//
// The program runs in this process's working folder. Prints lines
// "key=value":
//   swapped=yes|no             (swap) the byte was changed
//   stopped=yes|no             the program reached ShellExecuteW
//   during_read=allowed|refused, during_write=..., during_rename=...,
//   during_delete=..., during_folder_rename=...
//                              (watch) what this process could do there
//   after_rename=allowed|refused   the rename once the program had ended
//                                  (a renamed file is renamed back)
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

// Renames the file or folder and, when that worked, back again.
bool CanRename(const std::wstring& file) {
  const std::wstring moved = file + L".moved";
  if (!MoveFileW(file.c_str(), moved.c_str())) return false;
  MoveFileW(moved.c_str(), file.c_str());
  return true;
}

// Inverts the byte in the middle of the file: same size, other content.
bool ChangeOneByte(const std::wstring& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{}, middle{};
  unsigned char byte = 0;
  DWORD moved = 0;
  bool changed = GetFileSizeEx(handle, &size) && size.QuadPart > 0;
  middle.QuadPart = size.QuadPart / 2;
  changed = changed && SetFilePointerEx(handle, middle, nullptr, FILE_BEGIN) &&
            ReadFile(handle, &byte, 1, &moved, nullptr) && moved == 1;
  byte = static_cast<unsigned char>(~byte);
  changed = changed && SetFilePointerEx(handle, middle, nullptr, FILE_BEGIN) &&
            WriteFile(handle, &byte, 1, &moved, nullptr) && moved == 1;
  CloseHandle(handle);
  return changed;
}

// Where a function of a system DLL lies in the debuggee: the base there of
// the module that holds it here (a forwarded export lies in another DLL)
// plus its offset in that module.
void* FunctionIn(HANDLE process, const wchar_t* dll, const char* function) {
  const auto address = reinterpret_cast<const char*>(GetProcAddress(LoadLibraryW(dll), function));
  HMODULE holder = nullptr;
  wchar_t holder_name[MAX_PATH];
  if (!address ||
      !GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const wchar_t*>(address), &holder) ||
      !GetModuleBaseNameW(GetCurrentProcess(), holder, holder_name, MAX_PATH)) {
    return nullptr;
  }
  HMODULE modules[512];
  DWORD size = 0;
  if (!EnumProcessModules(process, modules, sizeof modules, &size)) return nullptr;
  for (DWORD i = 0; i < size / sizeof(HMODULE); ++i) {
    wchar_t name[MAX_PATH];
    if (GetModuleBaseNameW(process, modules[i], name, MAX_PATH) &&
        _wcsicmp(name, holder_name) == 0) {
      return reinterpret_cast<char*>(modules[i]) + (address - reinterpret_cast<char*>(holder));
    }
  }
  return nullptr;
}

struct Breakpoint {
  void* address = nullptr;
  unsigned char original = 0;

  bool Insert(HANDLE process) {
    const unsigned char int3 = 0xCC;
    if (!address || !ReadProcessMemory(process, address, &original, 1, nullptr) ||
        !WriteProcessMemory(process, address, &int3, 1, nullptr)) {
      return false;
    }
    return FlushInstructionCache(process, address, 1);
  }

  void Remove(HANDLE process) const {
    WriteProcessMemory(process, address, &original, 1, nullptr);
    FlushInstructionCache(process, address, 1);
  }
};

std::wstring ReadWideString(HANDLE process, const void* address) {
  std::wstring text;
  auto at = static_cast<const wchar_t*>(address);
  for (wchar_t c = 0; at && text.size() < 32768; ++at) {
    if (!ReadProcessMemory(process, at, &c, sizeof c, nullptr) || c == 0) break;
    text += c;
  }
  return text;
}

// The first two arguments of a call stopped on its first instruction.
void CallArguments(HANDLE process, const CONTEXT& context, std::uintptr_t& first,
                   std::uintptr_t& second) {
#ifdef _WIN64
  (void)process;
  first = context.Rcx;
  second = context.Rdx;
#else
  DWORD arguments[2] = {};
  ReadProcessMemory(process, reinterpret_cast<const void*>(context.Esp + 4), arguments,
                    sizeof arguments, nullptr);
  first = arguments[0];
  second = arguments[1];
#endif
}

void SetInstruction(CONTEXT& context, void* address, bool single_step) {
#ifdef _WIN64
  context.Rip = reinterpret_cast<DWORD64>(address);
#else
  context.Eip = reinterpret_cast<DWORD>(address);
#endif
  if (single_step) context.EFlags |= 0x100;  // the trap flag
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc == 4 ? argv[1] : L"";
  if (mode != L"watch" && mode != L"swap") {
    std::fputs("usage: hold_watch watch|swap <program> <file>\n", stderr);
    return 64;
  }
  const bool swap = mode == L"swap";
  const std::wstring program = argv[2], file = argv[3];
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process)) {
    std::printf("started=no\nerror=%lu\n", GetLastError());
    return 2;
  }

  Breakpoint launch, open;
  Breakpoint* reinsert = nullptr;  // put back after one single step
  bool loader_break_seen = false, stopped = false, swapped = false;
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
        if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && reinsert) {
          reinsert->Insert(process.hProcess);
          reinsert = nullptr;
          break;
        }
        if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        if (!loader_break_seen) {
          // The loader's own breakpoint: every imported DLL is mapped now.
          loader_break_seen = true;
          launch.address = FunctionIn(process.hProcess, L"shell32.dll", "ShellExecuteW");
          if (!launch.Insert(process.hProcess)) launch.address = nullptr;
          if (swap) {
            open.address = FunctionIn(process.hProcess, L"kernel32.dll", "CreateFileW");
            if (!open.Insert(process.hProcess)) open.address = nullptr;
          }
          break;
        }
        Breakpoint* hit = record.ExceptionAddress == launch.address ? &launch
                          : record.ExceptionAddress == open.address ? &open
                                                                    : nullptr;
        if (!hit) break;
        const HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        GetThreadContext(thread, &context);
        if (hit == &launch) {
          stopped = true;
          if (!swap) {
            std::printf("during_read=%s\n", Verdict(CanOpen(file, GENERIC_READ)));
            std::printf("during_write=%s\n", Verdict(CanOpen(file, GENERIC_WRITE)));
            std::printf("during_rename=%s\n", Verdict(CanRename(file)));
            std::printf("during_folder_rename=%s\n",
                        Verdict(CanRename(file.substr(0, file.find_last_of(L"\\/")))));
            std::printf("during_delete=%s\n", Verdict(DeleteFileW(file.c_str()) != 0));
          }
        } else {
          std::uintptr_t path = 0, access = 0;
          CallArguments(process.hProcess, context, path, access);
          if (!swapped && static_cast<DWORD>(access) == GENERIC_READ &&
              _wcsicmp(ReadWideString(process.hProcess, reinterpret_cast<void*>(path)).c_str(),
                       file.c_str()) == 0) {
            swapped = ChangeOneByte(file);
          }
        }
        // Put the instruction back and run it; CreateFileW is watched on.
        hit->Remove(process.hProcess);
        SetInstruction(context, hit->address, hit == &open);
        if (hit == &open) reinsert = &open;
        SetThreadContext(thread, &context);
        CloseHandle(thread);
        break;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  if (swap) std::printf("swapped=%s\n", swapped ? "yes" : "no");
  std::printf("stopped=%s\n", stopped ? "yes" : "no");
  std::printf("after_rename=%s\n", Verdict(CanRename(file)));
  std::printf("exit_code=%lu\n", exit_code);
  std::fflush(stdout);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
