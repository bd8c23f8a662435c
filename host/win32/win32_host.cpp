// The host services on Windows: each one is the Windows call that the
// runtime makes, with the same arguments, so that the program behaves on
// Windows exactly as the runtime's own services would; but in its wide form,
// with the host's UTF-8 texts converted at the call, so that a path outside
// the ANSI code page is reached as it is. Guards come on top: the staging
// folder is made private, held and checked (host/win32/staging_folder.h),
// the temporary folder is SYSTEM's own where the system can say, and the
// launch holds the file that it starts and checks it against what this
// run wrote. Every DLL beyond kernel32 is reached through system_calls.h,
// from the system folder.
#include "host/platform.h"
#include "host/win32/report_strings.h"
#include "host/win32/staging_folder.h"
#include "host/win32/system_calls.h"
#include "host/win32/system_error.h"
#include "host/win32/temp_path_call.h"
#include "host/win32/wide_text.h"
#include "host/win32/written_file.h"

// After the host's headers: <windows.h> defines FindResource and
// FormatMessage as macros, which would rename the host's own functions.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Uses the types of <windows.h>.
#include <process.h>  // _cexit
#undef FindResource
#undef FormatMessage

#include <iterator>
#include <memory>
#include <vector>

namespace host {

const char kPathSeparator = '\\';
const PathRules kHostPathRules = kWindowsPathRules;
// UTF-8, as every text of this host: the report box converts it to UTF-16.
const char* const messages::kInvalidPointer = "Ung\xC3\xBCltige Zeigeroperation";
const char* const messages::kNoTempFolder =
    "Tempor\xC3\xA4res Verzeichnis kann nicht ermittelt werden";

namespace {

using win32::Shell32;
using win32::User32;
using win32::Utf8;
using win32::Wide;

std::string BaseName(const std::string& path) {
  const auto cut = path.find_last_of("\\/:");
  // Not substr: its range check, never needed here, brings the formatting
  // of its message into the bootstrapper.
  return cut == std::string::npos ? path : std::string(path.begin() + cut + 1, path.end());
}

HANDLE AsHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// INVALID_HANDLE_VALUE is -1, so a failed open reads as a negative handle.
FileHandle AsFileHandle(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

HMODULE OwnModule() {
  return GetModuleHandleA(nullptr);
}

class Win32Services final : public Services {
 public:
  void* Allocate(std::size_t size) override {
    void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
    if (!block) RaiseOutOfMemory();
    return block;
  }

  void Release(void* block) override {
    if (block && !HeapFree(GetProcessHeap(), 0, block)) RaiseInvalidPointer();
  }

  FileHandle OpenForReading(const std::string& path) override {
    if (staging_.Unreachable(path)) return AsFileHandle(INVALID_HANDLE_VALUE);
    return AsFileHandle(CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  FileHandle CreateForWriting(const std::string& path) override {
    if (staging_.Unreachable(path)) return AsFileHandle(INVALID_HANDLE_VALUE);
    // Only the file to be started is hashed: nothing else is compared.
    const bool watched = path == written_.Path();
    if (watched) written_.Prepare();
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && watched) written_.Created(file);
    return AsFileHandle(file);
  }

  void KeepWritesTo(const std::string& path) override { written_.Watch(path); }

  std::int32_t Read(FileHandle file, void* buffer, std::uint32_t count) override {
    DWORD moved = 0;
    if (!ReadFile(AsHandle(file), buffer, count, &moved, nullptr)) return -1;
    return static_cast<std::int32_t>(moved);
  }

  std::int32_t Write(FileHandle file, const void* buffer, std::uint32_t count) override {
    DWORD moved = 0;
    if (!WriteFile(AsHandle(file), buffer, count, &moved, nullptr)) return -1;
    written_.Wrote(AsHandle(file), buffer, moved);
    return static_cast<std::int32_t>(moved);
  }

  void Flush(FileHandle file) override { FlushFileBuffers(AsHandle(file)); }

  void Close(FileHandle file) override {
    if (file <= 0) return;
    written_.Closed(AsHandle(file));
    CloseHandle(AsHandle(file));
  }

  void Delete(const std::string& path) override {
    if (!staging_.Unreachable(path) && DeleteFileW(Wide(path).c_str())) {
      written_.Deleted(path);
    } else {
      written_.DeleteFailed(path);
    }
  }

  std::string LastErrorText() override { return win32::SystemErrorText(GetLastError()); }

  std::string FullPath(const std::string& path) override {
    const std::wstring wide = Wide(path);
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      wchar_t* file_part = nullptr;
      const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                            buffer.data(), &file_part);
      if (length == 0) return path;
      // A result that did not fit reports the size it needs, its zero included.
      if (length < buffer.size()) return Utf8(std::wstring_view(buffer.data(), length));
      buffer.resize(length);
    }
  }

  bool IsFolder(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  FileHandle OpenHeld(const std::string& path) override {
    if (staging_.Unreachable(path)) return kNoFile;
    const std::wstring wide = Wide(path);
    // Asking for write access while sharing everything changes nothing,
    // and fails for a sharing violation only where a holder shuts writers
    // out, as the system does for a program that runs from the file.
    const HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
      return kNoFile;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) return kNoFile;
    return AsFileHandle(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  // Private to the user, SYSTEM and Administrators: the staging folder is
  // made here, and so is any missing temporary folder above it.
  bool CreateFolder(const std::string& path) override { return win32::CreatePrivateFolder(path); }

  // Made private, held and checked: host/win32/staging_folder.h.
  void ClaimStagingFolder(const std::string& path, std::span<const std::string_view>) override {
    staging_.Claim(path);
  }

  bool FindResource(const std::string& type, const std::string& name,
                    ResourceBytes& bytes) override {
    const HMODULE module = OwnModule();
    const HRSRC info = FindResourceA(module, name.c_str(), type.c_str());
    if (!info) return false;
    const HGLOBAL loaded = LoadResource(module, info);
    if (!loaded) return false;
    // The bytes stay where the loader mapped them; releasing a loaded
    // resource is a no-op on Win32, so nothing needs to be given back.
    bytes.data = LockResource(loaded);
    bytes.size = SizeofResource(module, info);
    return bytes.data != nullptr || bytes.size == 0;
  }

  void Launch(const std::string& file, const std::string& working_folder) override {
    const std::wstring path = Wide(file);
    const auto& shell32 = Shell32();
    // Held until the start has been made: others may read and execute the
    // file, but nobody may write, rename or delete it. Without the hold, or
    // when the held file is not what this run wrote, nothing is started,
    // and the user learns why.
    const FileHold hold(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hold.Held() || !written_.Matches(file, hold.Handle())) {
      RaiseInUse(messages::kLaunchRefused, file);
    }
    // The parameters are an empty text, never a null pointer; SW_SHOW, not
    // SW_SHOWNORMAL.
    const auto result = reinterpret_cast<INT_PTR>(shell32.ShellExecuteW(
        nullptr, L"open", path.c_str(), L"", Wide(working_folder).c_str(), SW_SHOW));
    if (result > 32) return;
    // A user who sees nothing happen, and a deployment tool that reads 0,
    // would take a refused start for a success. The codes up to 32 that
    // ShellExecuteW returns are mostly the system's own, for a shell that
    // leaves the last error unset.
    DWORD error = GetLastError();
    if (error == 0) error = result > 0 ? static_cast<DWORD>(result) : ERROR_NOT_ENOUGH_MEMORY;
    // The user declined the prompt for administrator rights: a choice, not
    // a failure to show in a box, but no success either.
    if (error == ERROR_CANCELLED) platform::EndProcess(1);
    const std::size_t name = path.find_last_of(L'\\') + 1;  // 0 when there is no folder
    Raise<EOSError>(FormatMessage(messages::kStartFailed,
                                  {file, win32::SystemErrorText(error, path.c_str() + name)}),
                    static_cast<int>(error));
  }

 private:
  class FileHold {
   public:
    explicit FileHold(HANDLE handle) : handle_(handle) {}
    ~FileHold() {
      if (Held()) CloseHandle(handle_);
    }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }

   private:
    HANDLE handle_;
  };

  win32::WrittenFile written_;
  win32::StagingFolder staging_;
};

// The application object's window: top-level, hidden, captioned with the
// title. It is never shown and no message loop serves it.
constexpr const wchar_t* kApplicationWindowClass = L"TApplication";
HWND application_window = nullptr;

std::string LoadReportString(UINT id, const char* fallback) {
  wchar_t buffer[256];
  const int length = User32().LoadStringW(OwnModule(), id, buffer, std::size(buffer));
  return length > 0 ? Utf8(std::wstring_view(buffer, static_cast<std::size_t>(length))) : fallback;
}

}  // namespace

namespace platform {

Services& RealServices() {
  static Win32Services services;
  return services;
}

bool ModuleOf(const void* address, std::string& file_name, std::uintptr_t& base) {
  HMODULE module = nullptr;
  if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      static_cast<const wchar_t*>(address), &module)) {
    return false;
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, std::size(path));
  if (length == 0) return false;
  file_name = BaseName(Utf8(std::wstring_view(path, length)));
  base = reinterpret_cast<std::uintptr_t>(module);
  return true;
}

std::string ProgramFileName() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, std::size(path));
  return length ? BaseName(Utf8(std::wstring_view(path, length))) : "Setup_Merlavox.exe";
}

std::string ReportFormat() {
  return LoadReportString(MERLAVOX_IDS_REPORT_FORMAT, "Exception %s in Modul %s bei %p.\n%s%s");
}

std::string ReportTitle() {
  return LoadReportString(MERLAVOX_IDS_REPORT_TITLE, kFatalReportTitle);
}

void ShowFatalReport(const std::string& title, const std::string& text) {
  User32().MessageBoxW(nullptr, Wide(text).c_str(), Wide(title).c_str(),
                       MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

void ShowPlainReport(const char* title, const char* text) noexcept {
  // The last resort may not ask for memory: the texts are converted into
  // buffers on the stack, and cut short if they do not fit.
  wchar_t wide_title[64];
  wchar_t wide_text[1024];
  const auto convert = [](const char* utf8, wchar_t* wide, int capacity) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, capacity);
    if (length == 0) wide[capacity - 1] = L'\0';
  };
  convert(title, wide_title, static_cast<int>(std::size(wide_title)));
  convert(text, wide_text, static_cast<int>(std::size(wide_text)));
  if (const auto message_box = win32::PlainMessageBox()) {
    message_box(nullptr, wide_text, wide_title, MB_OK | MB_ICONERROR | MB_TASKMODAL);
  } else {
    // Without user32 no box can stand: a debugger, at least, sees the text.
    OutputDebugStringW(wide_text);
  }
}

std::string TempPath() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto call = win32::TempPathCall(
      [kernel32](const char* name) { return GetProcAddress(kernel32, name); }, &GetTempPathW);
  return Utf8(win32::TempFolderFrom<wchar_t>(call));
}

void CreateApplicationWindow(const std::string& title) {
  if (application_window) return;
  const auto& user32 = User32();
  const HINSTANCE instance = OwnModule();
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = user32.DefWindowProcW;
  window_class.hInstance = instance;
  window_class.hIcon = user32.LoadIconW(instance, L"MAINICON");
  window_class.lpszClassName = kApplicationWindowClass;
  user32.RegisterClassW(&window_class);
  // Without WS_VISIBLE and without ShowWindow the window never appears; a
  // desktop that cannot make it only costs the caption.
  application_window = user32.CreateWindowExW(
      0, kApplicationWindowClass, Wide(title).c_str(),
      WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
      user32.GetSystemMetrics(SM_CXSCREEN) / 2, user32.GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
      nullptr, nullptr, instance, nullptr);
}

void SetApplicationWindowTitle(const std::string& title) {
  if (application_window) User32().SetWindowTextW(application_window, Wide(title).c_str());
}

void DestroyApplicationWindow() {
  // A window stands only when user32's table was filled, so this raises
  // nothing.
  if (!application_window) return;
  const auto& user32 = User32();
  user32.DestroyWindow(application_window);
  application_window = nullptr;
  user32.UnregisterClassW(kApplicationWindowClass, OwnModule());
}

void EndProcess(int exit_code) noexcept {
  // The fatal-error report ends here too, so the window goes here as well.
  DestroyApplicationWindow();
  // Finalisation: the C runtime's exit work (static destructors release the
  // module-level strings, streams are flushed) without ending the process,
  // which ExitProcess then does with the exit code.
  _cexit();
  ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace platform

}  // namespace host
