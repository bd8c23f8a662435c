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
//   hold_watch twice <program> <file>
//     Stops the program as it enters ShellExecuteW, its work in the folder
//     done but not ended, and runs the program a second time there, to its
//     end; then lets the first one go on.
//   hold_watch writer <program> <file>
//     Holds the file open for writing (sharing everything) from before the
//     program starts until it has ended, as another program writing it
//     would; then watches whether the program reaches ShellExecuteW.
//
// In every mode the program's message box is watched: its text and title
// are read as it enters user32's MessageBoxW. The program loads shell32 and
// user32 itself, after the start, so their calls are watched from the
// moment each DLL is mapped. The program runs in this process's working
// folder. Prints lines "key=value":
//   swapped=yes|no             (swap) the byte was changed
//   written=yes|no             (writer) the file was held for writing
//   box_text=<text>, box_title=<text>   the message box, UTF-8, a line
//                              break as \n; absent when none was shown
//   stopped=yes|no             the program reached ShellExecuteW
//   second_exit_code=<n>       (twice) how the second run ended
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

std::string Utf8Line(const std::wstring& text) {
  std::wstring escaped;
  for (const wchar_t c : text) escaped += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
  const int size = WideCharToMultiByte(
      CP_UTF8, 0, escaped.c_str(), static_cast<int>(escaped.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, escaped.c_str(), static_cast<int>(escaped.size()), out.data(),
                      size, nullptr, nullptr);
  return out;
}

// The name that a mapped module's export directory gives it, read from the
// debuggee's memory: known as soon as the module is mapped, before the
// loader lists it.
std::string ExportName(HANDLE process, const void* base) {
  const auto at = static_cast<const char*>(base);
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS nt{};
  IMAGE_EXPORT_DIRECTORY exports{};
  if (!ReadProcessMemory(process, at, &dos, sizeof dos, nullptr) ||
      !ReadProcessMemory(process, at + dos.e_lfanew, &nt, sizeof nt, nullptr)) {
    return {};
  }
  const IMAGE_DATA_DIRECTORY& directory =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.Size == 0 || !ReadProcessMemory(process, at + directory.VirtualAddress, &exports,
                                                sizeof exports, nullptr)) {
    return {};
  }
  char name[64] = {};
  ReadProcessMemory(process, at + exports.Name, name, sizeof name - 1, nullptr);
  return name;
}

// A breakpoint on the first instruction of a function of a system DLL. It
// lies at the same offset in the debuggee's copy of the module that holds
// the function here (a forwarded export lies in another DLL).
struct Breakpoint {
  std::string holder;  // the module's file name, as its exports name it
  std::ptrdiff_t offset = 0;
  void* address = nullptr;
  unsigned char original = 0;

  Breakpoint() = default;
  Breakpoint(const wchar_t* dll, const char* function) {
    const auto entry = reinterpret_cast<const char*>(GetProcAddress(LoadLibraryW(dll), function));
    HMODULE module = nullptr;
    if (!entry || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      reinterpret_cast<const wchar_t*>(entry), &module)) {
      return;
    }
    holder = ExportName(GetCurrentProcess(), module);
    offset = entry - reinterpret_cast<const char*>(module);
  }

  // Placed once the module that holds the function is mapped at the base.
  void PlaceIfHolder(HANDLE process, void* base) {
    if (address || holder.empty() || _stricmp(ExportName(process, base).c_str(), holder.c_str())) {
      return;
    }
    address = static_cast<char*>(base) + offset;
    if (!Insert(process)) address = nullptr;
  }

  // Placed when the holder is mapped already.
  void PlaceIfMapped(HANDLE process) {
    HMODULE modules[512];
    DWORD size = 0;
    if (!EnumProcessModules(process, modules, sizeof modules, &size)) return;
    for (DWORD i = 0; i < size / sizeof(HMODULE); ++i) PlaceIfHolder(process, modules[i]);
  }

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

// The first three arguments of a call stopped on its first instruction.
struct Arguments {
  std::uintptr_t first = 0, second = 0, third = 0;
};

Arguments CallArguments(HANDLE process, const CONTEXT& context) {
#ifdef _WIN64
  (void)process;
  return {context.Rcx, context.Rdx, context.R8};
#else
  DWORD arguments[3] = {};
  ReadProcessMemory(process, reinterpret_cast<const void*>(context.Esp + 4), arguments,
                    sizeof arguments, nullptr);
  return {arguments[0], arguments[1], arguments[2]};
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
  if (mode != L"watch" && mode != L"swap" && mode != L"writer" && mode != L"twice") {
    std::fputs("usage: hold_watch watch|swap|writer|twice <program> <file>\n", stderr);
    return 64;
  }
  const bool swap = mode == L"swap", watch = mode == L"watch", twice = mode == L"twice";
  const std::wstring program = argv[2], file = argv[3];
  HANDLE writer = INVALID_HANDLE_VALUE;
  if (mode == L"writer") {
    writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("written=%s\n", writer != INVALID_HANDLE_VALUE ? "yes" : "no");
  }
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process)) {
    std::printf("started=no\nerror=%lu\n", GetLastError());
    return 2;
  }

  Breakpoint launch(L"shell32.dll", "ShellExecuteW"), box(L"user32.dll", "MessageBoxW");
  Breakpoint open = swap ? Breakpoint(L"kernel32.dll", "CreateFileW") : Breakpoint();
  Breakpoint* const watched[] = {&launch, &box, &open};
  Breakpoint* reinsert = nullptr;  // put back after one single step
  bool loader_break_seen = false, stopped = false, swapped = false;
  std::wstring box_text, box_title;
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
        // Before the loader's breakpoint the memory cannot be written yet.
        if (loader_break_seen) {
          for (Breakpoint* b : watched)
            b->PlaceIfHolder(process.hProcess, event.u.LoadDll.lpBaseOfDll);
        }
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
          // The loader's own breakpoint: every imported DLL is mapped now;
          // those that the program loads later are watched as they come.
          loader_break_seen = true;
          for (Breakpoint* b : watched) b->PlaceIfMapped(process.hProcess);
          break;
        }
        Breakpoint* hit = nullptr;
        for (Breakpoint* b : watched) {
          if (b->address && record.ExceptionAddress == b->address) hit = b;
        }
        if (!hit) break;
        const HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        GetThreadContext(thread, &context);
        const Arguments arguments = CallArguments(process.hProcess, context);
        if (hit == &box) {
          box_text = ReadWideString(process.hProcess, reinterpret_cast<void*>(arguments.second));
          box_title = ReadWideString(process.hProcess, reinterpret_cast<void*>(arguments.third));
        } else if (hit == &launch) {
          stopped = true;
          if (watch) {
            std::printf("during_read=%s\n", Verdict(CanOpen(file, GENERIC_READ)));
            std::printf("during_write=%s\n", Verdict(CanOpen(file, GENERIC_WRITE)));
            std::printf("during_rename=%s\n", Verdict(CanRename(file)));
            std::printf("during_folder_rename=%s\n",
                        Verdict(CanRename(file.substr(0, file.find_last_of(L"\\/")))));
            std::printf("during_delete=%s\n", Verdict(DeleteFileW(file.c_str()) != 0));
          }
          if (twice) {
            std::wstring again = command_line;
            STARTUPINFOW second_startup{};
            second_startup.cb = sizeof second_startup;
            PROCESS_INFORMATION second{};
            DWORD second_code = 259;  // STILL_ACTIVE: it did not end in time
            if (CreateProcessW(program.c_str(), again.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &second_startup, &second)) {
              WaitForSingleObject(second.hProcess, 120000);
              GetExitCodeProcess(second.hProcess, &second_code);
              CloseHandle(second.hThread);
              CloseHandle(second.hProcess);
            }
            std::printf("second_exit_code=%lu\n", second_code);
          }
        } else {
          if (!swapped && static_cast<DWORD>(arguments.second) == GENERIC_READ &&
              _wcsicmp(ReadWideString(process.hProcess, reinterpret_cast<void*>(arguments.first))
                           .c_str(),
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
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  if (swap) std::printf("swapped=%s\n", swapped ? "yes" : "no");
  if (!box_title.empty()) {
    std::printf("box_text=%s\nbox_title=%s\n", Utf8Line(box_text).c_str(),
                Utf8Line(box_title).c_str());
  }
  std::printf("stopped=%s\n", stopped ? "yes" : "no");
  std::printf("after_rename=%s\n", Verdict(CanRename(file)));
  std::printf("exit_code=%lu\n", exit_code);
  std::fflush(stdout);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
