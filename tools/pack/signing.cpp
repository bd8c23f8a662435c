#include "tools/pack/signing.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "tools/common/child_process.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/payload_folder.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/win32/wide_text.h"
#endif

namespace merlavox_pack {
namespace {

// A password file holds a line; more is a mistake, not a secret.
constexpr std::uint64_t kMaxPasswordFile = 64 * 1024;

bool Contains(const std::string& text, const char* part) {
  const std::string_view p(part);
  return std::search(text.begin(), text.end(), p.begin(), p.end(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
         }) != text.end();
}

// The signer's messages, but for advice about options of its own that the
// packer does not offer (osslsigncode suggests "-t" when a timestamp fails).
void ShowMessages(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (!Contains(line, "\"-t\" option")) std::fprintf(stderr, "%s\n", line.c_str());
    start = end + 1;
  }
}

// What failed, when the signer said that it was the timestamp.
std::string TimestampFailure(const Signing& signing, const std::string& output) {
  if (signing.timestamp.empty() ||
      !(Contains(output, "timestamping failed") || Contains(output, "timestamp server"))) {
    return "";
  }
  const bool unreached =
      Contains(output, "could not be reached") || Contains(output, "failed to get data") ||
      Contains(output, "connection refused") || Contains(output, "connect error");
  return "the timestamp server " + signing.timestamp +
         (unreached ? " could not be reached" : " gave no timestamp") +
         "; nothing was signed (check the URL and the network, or leave out --timestamp)";
}

// Runs the platform's signer with the password, if any, on its standard
// input; its messages are shown only when it fails.
void RunSigner(const Signing& signing, const tools::ChildCommand& command,
               const std::string& password, bool feed_password, const std::string& what) {
  tools::ChildOptions options;
  options.capture = true;
  options.feed_input = feed_password;
  options.input = password;
  const tools::ChildResult result = tools::RunChild(command, options);
  if (!result.started) {
#ifdef _WIN32
    throw PackError("cannot run " + command.application + ": " + result.failure);
#else
    throw PackError("cannot run osslsigncode (Debian package osslsigncode): " + result.failure);
#endif
  }
  if (result.exited && result.exit_code == 0) return;
  ShowMessages(result.output);
  if (const std::string failure = TimestampFailure(signing, result.output); !failure.empty()) {
    throw PackError(failure);
  }
  throw PackError("signing with " + what + " failed (" + signing.SignerName() +
                  "'s messages above)");
}

void RunCommand(const Signing& signing, const std::string& path) {
  tools::ChildCommand command;
#ifdef _WIN32
  command.line = SignCommandLine(signing.command, path);
#else
  command.argv = {"/bin/sh", "-c", SignCommandLine(signing.command, path), "merlavox-pack", path};
#endif
  const tools::ChildResult result = tools::RunChild(command);
  if (!result.started) throw PackError("cannot run the signing command: " + result.failure);
  if (result.exited && result.exit_code == 0) return;
  if (!result.exited) {
    throw PackError("the signing command was ended by signal " + std::to_string(result.signal) +
                    "; nothing was written");
  }
  throw PackError("the signing command failed with exit code " + std::to_string(result.exit_code) +
                  " (its messages above)");
}

#ifdef _WIN32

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

#endif

}  // namespace

bool Signing::MakesNewFile() const {
#ifdef _WIN32
  return false;
#else
  return command.empty();
#endif
}

std::string Signing::SignerName() const {
  if (!command.empty()) return "the signing command";
#ifdef _WIN32
  return "signtool";
#else
  return "osslsigncode";
#endif
}

std::string ReadPasswordLine(const std::string& file) {
  const std::vector<std::uint8_t> bytes =
      ReadFileBytes(tools::PathFromUtf8(file), kMaxPasswordFile);
  std::string password(bytes.begin(), bytes.end());
  const auto end = password.find_first_of("\r\n");
  if (end != std::string::npos) password.resize(end);
  return password;
}

std::string SignCommandLine(const std::string& command, const std::string& path) {
#ifdef _WIN32
  std::string quoted;
  tools::AppendQuoted(quoted, path);
  const std::string forms[] = {"\"%1\"", "%1"};
#else
  (void)path;
  const std::string quoted = "\"$1\"";
  const std::string forms[] = {"\"%1\"", "'%1'", "%1"};
#endif
  std::string line;
  for (std::size_t at = 0; at < command.size();) {
    const auto form = std::find_if(std::begin(forms), std::end(forms), [&](const std::string& f) {
      return command.compare(at, f.size(), f) == 0;
    });
    if (form != std::end(forms)) {
      line += quoted;
      at += form->size();
    } else {
      line += command[at++];
    }
  }
  return line;
}

void SignFile(const Signing& signing, const std::string& in, const std::string& out) {
  if (!signing.command.empty()) {
    if (in != out) throw PackError("a signing command signs the file in place");
    std::error_code error;
    const std::filesystem::path absolute =
        std::filesystem::absolute(tools::PathFromUtf8(in), error);
    RunCommand(signing, error ? in : tools::Utf8FromPath(absolute));
    return;
  }
  const bool has_password = !signing.password_file.empty();
  const std::string password = has_password ? ReadPasswordLine(signing.password_file) : "";
  tools::ChildCommand command;
#ifdef _WIN32
  if (in != out) throw PackError("signtool signs the file in place");
  const std::wstring signtool = FindSigntool();
  if (signtool.empty()) {
    throw PackError(
        "cannot find signtool.exe on PATH or in the Windows Kits folder (Windows SDK, "
        "\"Windows SDK Signing Tools for Desktop Apps\")");
  }
  command.application = Utf8(signtool);
  std::string& line = command.line;
  tools::AppendQuoted(line, command.application);
  for (const char* a : {"sign", "/fd", "SHA256"}) tools::AppendQuoted(line, a);
  std::string what;
  if (!signing.thumbprint.empty()) {
    // The store's certificate leads to its key, whose token's driver asks
    // for the PIN itself.
    for (const std::string& a :
         {std::string("/s"), std::string("My"), std::string("/sha1"), signing.thumbprint}) {
      tools::AppendQuoted(line, a);
    }
    what = "the certificate " + signing.thumbprint + " of the user's store";
  } else {
    tools::AppendQuoted(line, "/f");
    tools::AppendQuoted(line, signing.certificate);
    // signtool takes a .pfx file's password on its command line only.
    if (has_password) {
      tools::AppendQuoted(line, "/p");
      tools::AppendQuoted(line, password);
    }
    what = signing.certificate;
  }
  if (!signing.timestamp.empty()) {
    for (const std::string& a :
         {std::string("/tr"), signing.timestamp, std::string("/td"), std::string("SHA256")}) {
      tools::AppendQuoted(line, a);
    }
  }
  tools::AppendQuoted(line, out);
  RunSigner(signing, command, password, false, what);
#else
  std::vector<std::string>& args = command.argv;
  args = {"osslsigncode", "sign"};
  std::string what;
  if (!signing.pkcs11_module.empty()) {
    args.insert(args.end(), {"-pkcs11module", signing.pkcs11_module, "-certs", signing.certificate,
                             "-key", signing.key});
    what = "the key " + signing.key + " through " + signing.pkcs11_module;
  } else {
    args.insert(args.end(), {"-pkcs12", signing.certificate});
    what = signing.certificate;
  }
  // "-": the first line alone, read from standard input; given the file,
  // osslsigncode would take all of it.
  if (has_password) args.insert(args.end(), {"-readpass", "-"});
  args.insert(args.end(), {"-h", "sha256"});
  if (!signing.timestamp.empty()) args.insert(args.end(), {"-ts", signing.timestamp});
  args.insert(args.end(), {"-in", in, "-out", out});
  RunSigner(signing, command, password, has_password, what);
#endif
}

}  // namespace merlavox_pack
