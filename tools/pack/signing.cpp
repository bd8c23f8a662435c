#include "tools/pack/signing.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/pack/pack_error.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/win32/wide_text.h"
#include "tools/common/utf8_paths.h"
#include "tools/common/win32_error.h"
#include "tools/pack/payload_folder.h"
#else
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace merlavox_pack {

#ifdef _WIN32
namespace {

using host::win32::Utf8;
using host::win32::Wide;

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring Environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// "10.0.22621.0" before "10.0.19041.0": the parts compared as numbers.
bool NewerVersion(const std::wstring& a, const std::wstring& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    unsigned long x = 0, y = 0;
    for (; i < a.size() && a[i] != L'.'; ++i) x = x * 10 + static_cast<unsigned>(a[i] - L'0');
    for (; j < b.size() && b[j] != L'.'; ++j) y = y * 10 + static_cast<unsigned>(b[j] - L'0');
    if (x != y) return x > y;
    ++i, ++j;
  }
  return false;
}

// signtool.exe from PATH, else from the newest Windows 10/11 SDK in the
// Windows Kits folder. Only the folders of PATH are searched, not the
// current folder first as the system's own search would.
std::wstring FindSigntool() {
  const std::wstring path = Environment(L"PATH");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty()) continue;
    const std::wstring candidate = folder + L"\\signtool.exe";
    if (IsFile(candidate)) return candidate;
  }
  for (const wchar_t* root : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    const std::wstring bin = Environment(root) + L"\\Windows Kits\\10\\bin\\";
    if (bin.size() == std::wstring(L"\\Windows Kits\\10\\bin\\").size()) continue;
    std::wstring newest;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((bin + L"10.*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring version = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            IsFile(bin + version + L"\\x64\\signtool.exe") &&
            (newest.empty() || NewerVersion(version, newest))) {
          newest = version;
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    if (!newest.empty()) return bin + newest + L"\\x64\\signtool.exe";
    if (IsFile(bin + L"x64\\signtool.exe")) return bin + L"x64\\signtool.exe";
  }
  return {};
}

// One argument as the C runtime's command-line splitting gives it back:
// quoted when it holds a blank or a quote, backslashes before a quote
// doubled.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The certificate's password: the file's first line.
std::string ReadPassword(const std::string& file) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(tools::PathFromUtf8(file), 4096);
  std::string password(bytes.begin(), bytes.end());
  const auto end = password.find_first_of("\r\n");
  if (end != std::string::npos) password.resize(end);
  return password;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

}  // namespace

void SignFile(const Signing& signing, const std::string& in, const std::string& out) {
  if (in != out) throw PackError("signtool signs the file in place");
  const std::wstring signtool = FindSigntool();
  if (signtool.empty()) {
    throw PackError(
        "cannot find signtool.exe on PATH or in the Windows Kits folder (Windows SDK, "
        "\"Windows SDK Signing Tools for Desktop Apps\")");
  }
  std::wstring line;
  AppendQuoted(line, signtool);
  for (const wchar_t* a : {L"sign", L"/fd", L"SHA256", L"/f"}) AppendQuoted(line, a);
  AppendQuoted(line, Wide(signing.certificate));
  AppendQuoted(line, L"/p");
  AppendQuoted(line, Wide(ReadPassword(signing.password_file)));
  if (!signing.timestamp.empty()) {
    AppendQuoted(line, L"/tr");
    AppendQuoted(line, Wide(signing.timestamp));
    AppendQuoted(line, L"/td");
    AppendQuoted(line, L"SHA256");
  }
  AppendQuoted(line, Wide(out));

  // signtool reports success on standard output; only its errors are of
  // interest here, so both its streams go to standard error.
  Handle error_stream;
  const HANDLE process = GetCurrentProcess();
  const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
  if (own_error && own_error != INVALID_HANDLE_VALUE) {
    DuplicateHandle(process, own_error, process, error_stream.out(), 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = error_stream.get();
  startup.hStdError = error_stream.get();
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(signtool.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &started)) {
    throw PackError("cannot run " + Utf8(signtool) + ": " + tools::SystemErrorText(GetLastError()));
  }
  const Handle child(started.hProcess), thread(started.hThread);
  WaitForSingleObject(child.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.get(), &code);
  if (code != 0) {
    throw PackError("signing with " + signing.certificate + " failed (signtool's messages above)");
  }
}

#else

void SignFile(const Signing& signing, const std::string& in, const std::string& out) {
  std::vector<std::string> args = {
      "osslsigncode",        "sign", "-pkcs12", signing.certificate, "-readpass",
      signing.password_file, "-h",   "sha256"};
  if (!signing.timestamp.empty()) args.insert(args.end(), {"-ts", signing.timestamp});
  args.insert(args.end(), {"-in", in, "-out", out});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // osslsigncode reports success on standard output; only its errors are
  // of interest here, so its output goes to standard error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "osslsigncode", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw PackError("cannot run osslsigncode (Debian package osslsigncode): " +
                    std::string(std::strerror(spawned)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw PackError("osslsigncode: " + std::string(std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw PackError("signing with " + signing.certificate +
                    " failed (osslsigncode's messages above)");
  }
}

#endif

}  // namespace merlavox_pack
