#include "host/win32/staging_folder.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "host/exceptions.h"
#include "host/folder_security.h"
#include "host/win32/system_error.h"
#include "host/win32/system_library.h"
#include "host/win32/wide_text.h"
// <windows.h>, through system_library.h, would rename the host's own.
#undef FormatMessage

namespace host::win32 {

namespace {

// The reason for refusing a folder that leads elsewhere, in the runtime's
// language; the others are the POSIX host's.
constexpr const char* kIsReparsePoint =
    "Es ist eine Verzeichnisverbindung oder symbolische Verkn\xC3\xBCpfung";
// The error codes that EInOutError carries for a refusal, as the runtime
// has them.
constexpr int kAccessDenied = 5;
constexpr int kSharingViolation = 32;

// The security calls live in advapi32, which the programs reach only
// through the system folder.
constexpr const wchar_t* kAdvapi32 = L"advapi32.dll";

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

// The running account as its access token has it; error is why it could
// not be had.
struct Account {
  std::vector<std::uint8_t> user;
  bool administrator = false;
  DWORD error = 0;
};

Account QueryAccount() {
  Account account;
  const auto open_token = SystemProc<decltype(OpenProcessToken)>(kAdvapi32, "OpenProcessToken");
  const auto token_information =
      SystemProc<decltype(GetTokenInformation)>(kAdvapi32, "GetTokenInformation");
  const auto membership =
      SystemProc<decltype(CheckTokenMembership)>(kAdvapi32, "CheckTokenMembership");

  HANDLE opened = nullptr;
  if (!open_token(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    account.error = GetLastError();
    return account;
  }
  const Handle token(opened);
  DWORD size = 0;
  token_information(token.Get(), TokenUser, nullptr, 0, &size);
  // TOKEN_USER holds a pointer: the buffer is aligned for one.
  std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
  if (!token_information(token.Get(), TokenUser, buffer.data(),
                         static_cast<DWORD>(buffer.size() * sizeof(std::uintptr_t)), &size)) {
    account.error = GetLastError();
    return account;
  }
  const auto* sid = static_cast<const std::uint8_t*>(
      reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  const auto* end = reinterpret_cast<const std::uint8_t*>(buffer.data() + buffer.size());
  const std::span<const std::uint8_t> rest(sid,
                                           sid < end ? static_cast<std::size_t>(end - sid) : 0);
  const std::size_t sid_size = SidSize(rest);
  if (sid_size == 0) {
    account.error = ERROR_INVALID_SID;
    return account;
  }
  account.user.assign(sid, sid + sid_size);

  // An elevated token, or SYSTEM's, has Administrators enabled; a token
  // that UAC filtered holds it for denying only, which does not count.
  std::array<std::uint8_t, kAdministratorsSid.size()> administrators = kAdministratorsSid;
  BOOL member = FALSE;
  if (!membership(nullptr, administrators.data(), &member)) {
    account.error = GetLastError();
    return account;
  }
  account.administrator = member != FALSE;
  return account;
}

const Account& RunningAccount() {
  static const Account account = QueryAccount();
  return account;
}

// The folder's owner and access list, as the system hands them out: in
// the self-relative form. Empty, with the last error set, when it cannot.
std::vector<std::uint8_t> SecurityOf(HANDLE folder) {
  const auto security =
      SystemProc<decltype(GetKernelObjectSecurity)>(kAdvapi32, "GetKernelObjectSecurity");
  constexpr SECURITY_INFORMATION kWanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<std::uint8_t> descriptor(256);
  for (;;) {
    DWORD needed = 0;
    if (security(folder, kWanted, descriptor.data(), static_cast<DWORD>(descriptor.size()),
                 &needed)) {
      return descriptor;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return {};
    descriptor.resize(needed);
  }
}

[[noreturn]] void Refuse(const std::string& folder, std::string_view reason,
                         int code = kAccessDenied) {
  Raise<EInOutError>(FormatMessage(messages::kFolderRefused, {folder, reason}), code);
}

// One run at a time, as on POSIX, where the folder itself is locked: here
// a file in it, held without sharing until the process ends and deleted
// with its last handle. Only the folder's owner can make it, since nobody
// else may create files in the folder that was just judged.
HANDLE LockFolder(const std::string& folder, const std::wstring& wide) {
  const HANDLE lock = CreateFileW(
      (wide + L"\\.lock").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock != INVALID_HANDLE_VALUE) return lock;
  const DWORD error = GetLastError();
  // Another run holds the lock, or holds it still while it goes.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
    Refuse(folder, messages::kFolderInUse, kSharingViolation);
  }
  Refuse(folder, SystemErrorText(error));
}

}  // namespace

bool CreatePrivateFolder(const std::string& path) {
  const Account& account = RunningAccount();
  if (account.error) {
    SetLastError(account.error);
    return false;
  }
  std::vector<std::uint8_t> descriptor = PrivateFolderDescriptor(account.user);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
  return CreateDirectoryW(Wide(path).c_str(), &attributes) != 0;
}

void StagingFolder::Claim(const std::string& path) {
  Release();
  std::string folder = path;
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  const std::wstring wide = Wide(folder);

  // A junction or symbolic link would put the files, and the program that
  // is started, wherever its target lies. Asked by name first, as Wine
  // shows a unix symbolic link as a reparse point only there.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    Refuse(folder, kIsReparsePoint);
  }

  // Listing and traversing are what enter the handle into the folder's
  // sharing: a handle with no such right would not keep others from
  // opening the folder to rename or delete it.
  Handle opened(CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (opened.Get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      // The folder could not be made (a parent is missing or is a file).
      // That is no refusal: its first file fails to be created.
      folder_ = folder;
      missing_ = true;
      return;
    }
    Refuse(folder, SystemErrorText(error));
  }

  // From here on the checks look at the folder that was opened, whatever
  // its path names by now.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.Get(), &info))
    Refuse(folder, SystemErrorText(GetLastError()));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A file has the folder's name: as a folder that could not be made.
    folder_ = folder;
    missing_ = true;
    return;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) Refuse(folder, kIsReparsePoint);

  const Account& account = RunningAccount();
  if (account.error) Refuse(folder, SystemErrorText(account.error));
  const std::vector<std::uint8_t> descriptor = SecurityOf(opened.Get());
  if (descriptor.empty()) Refuse(folder, SystemErrorText(GetLastError()));
  switch (JudgeFolder(descriptor, RunAccount{account.user, account.administrator})) {
    case FolderVerdict::kPrivate:
      break;
    case FolderVerdict::kOtherOwner:
      Refuse(folder, messages::kOtherOwner);
    case FolderVerdict::kOpenToOthers:
      Refuse(folder, messages::kOpenToOthers);
    case FolderVerdict::kUnreadable:
      Refuse(folder, SystemErrorText(ERROR_INVALID_SECURITY_DESCR));
  }
  lock_ = LockFolder(folder, wide);
  folder_ = folder;
  handle_ = opened.Release();
}

void StagingFolder::Release() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  if (lock_) CloseHandle(static_cast<HANDLE>(lock_));
  handle_ = lock_ = nullptr;
  folder_.clear();
  missing_ = false;
}

bool StagingFolder::Unreachable(const std::string& path) const {
  if (!missing_) return false;
  const std::size_t start = folder_.size() + 1;
  if (path.size() <= start || std::string_view(path.data(), folder_.size()) != folder_ ||
      path[start - 1] != '\\' || path.find_first_of("\\/", start) != std::string::npos) {
    return false;
  }
  // What creating a file in a folder that does not stand meets.
  SetLastError(ERROR_PATH_NOT_FOUND);
  return true;
}

}  // namespace host::win32
