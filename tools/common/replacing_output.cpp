#include "tools/common/replacing_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "tools/common/child_process.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/win32/wide_text.h"
#include "tools/common/win32_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#endif

namespace tools {

namespace {

#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\:";
constexpr char kSeparator = '\\';
using PathChar = wchar_t;
#else
constexpr const char* kPathSeparators = "/";
constexpr char kSeparator = '/';
using PathChar = char;
#endif

// The temporary files' paths as the interruption handler sees them: fixed
// buffers, since the handler may call nothing that allocates. A slot is
// armed only while its file exists.
constexpr int kSlots = 8;
constexpr std::size_t kMaxPath = 4096;
struct Slot {
  PathChar path[kMaxPath];
  bool folder = false;
  std::atomic<bool> armed{false};
  bool taken = false;  // changed by the main thread only
};
Slot g_slots[kSlots];
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

#ifdef _WIN32
void EmptyFolder(const wchar_t* folder) {
  std::wstring pattern = std::wstring(folder) + L"\\*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DeleteFileW((std::wstring(folder) + L"\\" + found.cFileName).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}
#else
// The entries of a folder through the system call itself, which a signal
// handler may make (readdir may allocate).
struct FolderEntry {
  std::uint64_t inode;
  std::int64_t next;
  unsigned short size;
  unsigned char type;
  char name[1];
};

void EmptyFolder(const char* folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Removing entries while reading may skip some; read again until a pass
  // removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    alignas(8) char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const FolderEntry*>(buffer + at);
        at += entry->size;
        const char* name = entry->name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (unlinkat(fd, name, 0) == 0) removed = true;
      }
    }
  }
  close(fd);
}
#endif

// The files first, then the folders they were in, with whatever a program
// that the tool ran left in them.
void RemoveArmedFiles() {
  for (const bool folders : {false, true}) {
    for (Slot& slot : g_slots) {
      if (!slot.armed.load() || slot.folder != folders) continue;
#ifdef _WIN32
      if (folders) EmptyFolder(slot.path);
      folders ? RemoveDirectoryW(slot.path) : DeleteFileW(slot.path);
#else
      if (folders) EmptyFolder(slot.path);
      folders ? rmdir(slot.path) : unlink(slot.path);
#endif
    }
  }
}

int FreeSlots() {
  return static_cast<int>(std::count_if(std::begin(g_slots), std::end(g_slots),
                                        [](const Slot& s) { return !s.taken; }));
}

// The path's slot; there must be a free one.
int Arm(const std::basic_string<PathChar>& path, bool folder) {
  Slot* slot =
      std::find_if(std::begin(g_slots), std::end(g_slots), [](const Slot& s) { return !s.taken; });
  std::copy(path.begin(), path.end(), slot->path);
  slot->path[path.size()] = 0;
  slot->folder = folder;
  slot->taken = true;
  slot->armed.store(true);
  return static_cast<int>(slot - std::begin(g_slots));
}

void Disarm(int& index) {
  if (index < 0) return;
  g_slots[index].armed.store(false);
  g_slots[index].taken = false;
  index = -1;
}

#ifdef _WIN32
// Runs on a thread of its own while the program goes on. The files are
// opened with FILE_SHARE_DELETE, so even one being written goes away; the
// default handler that comes next ends the process.
BOOL WINAPI RemoveTemporariesOnInterruption(DWORD) {
  EndRunningChild(0);
  RemoveArmedFiles();
  return FALSE;
}

// Ctrl+C arrives on another thread; there is nothing to hold back.
class SignalsHeld {
 public:
  SignalsHeld() {}
};

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(RemoveTemporariesOnInterruption, TRUE);
}
#else
extern "C" void RemoveTemporariesAndEnd(int signal_number) {
  EndRunningChild(signal_number);
  RemoveArmedFiles();
  // Ends the program as the signal would have without the handler, so that
  // the caller sees the usual status.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Keeps SIGINT and SIGTERM away while a file and its armed path change
// together, so that the handler never sees one without the other.
using SignalsHeld = InterruptionsHeld;

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    // A signal the caller chose to ignore stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
}
#endif

std::basic_string<PathChar> SystemPath(const std::string& path) {
#ifdef _WIN32
  return host::win32::Wide(path);
#else
  return path;
#endif
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reason for a failure, as the user reads it.
std::string Reason(int failure) {
#ifdef _WIN32
  return SystemErrorText(static_cast<unsigned long>(failure));
#else
  return std::strerror(failure);
#endif
}

#ifdef _WIN32
int LastFailure() {
  return static_cast<int>(GetLastError());
}

constexpr int kExists = ERROR_FILE_EXISTS;
constexpr int kTooLong = ERROR_FILENAME_EXCED_RANGE;
bool IsExists(int failure) {
  return failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS;
}

// Opens for writing with FILE_SHARE_DELETE, so that the interruption
// handler can remove the file while it is open.
HANDLE OpenForWriting(const std::wstring& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Windows has no inode numbers in stat; the volume and the file index of an
// open handle say the same.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE file = CreateFileW(SystemPath(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return ok;
}
#else
constexpr int kExists = EEXIST;
constexpr int kTooLong = ENAMETOOLONG;
bool IsExists(int failure) {
  return failure == EEXIST;
}
#endif

// Creates the file; 0 or why not.
int CreateExclusively(const std::basic_string<PathChar>& path) {
#ifdef _WIN32
  const HANDLE file = OpenForWriting(path, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) return LastFailure();
  CloseHandle(file);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  close(fd);
#endif
  return 0;
}

int MakePrivateFolder(const std::basic_string<PathChar>& path) {
#ifdef _WIN32
  return CreateDirectoryW(path.c_str(), nullptr) ? 0 : LastFailure();
#else
  return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
#endif
}

void RemovePath(const std::string& path, bool folder) {
  if (path.empty()) return;
#ifdef _WIN32
  const std::wstring wide = SystemPath(path);
  if (folder) EmptyFolder(wide.c_str());
  folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
#else
  if (folder) EmptyFolder(path.c_str());
  folder ? rmdir(path.c_str()) : unlink(path.c_str());
#endif
}

int WriteAll(const std::basic_string<PathChar>& path, const std::vector<std::uint8_t>& data) {
  int failure = 0;
  std::size_t done = 0;
#ifdef _WIN32
  const HANDLE file = OpenForWriting(path, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return LastFailure();
  while (done < data.size() && !failure) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data() + done, piece, &written, nullptr)) {
      failure = LastFailure();
    } else if (written == 0) {
      failure = ERROR_DISK_FULL;
    }
    done += written;
  }
  if (!CloseHandle(file) && !failure) failure = LastFailure();
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  while (done < data.size() && !failure) {
    const std::size_t piece = std::min<std::size_t>(data.size() - done, 1u << 30);
    const auto n = write(fd, data.data() + done, piece);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else if (n == 0) {
      failure = ENOSPC;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (close(fd) != 0 && !failure) failure = errno;
#endif
  return failure;
}

// Renames from over to; 0 or why not.
int Rename(const std::basic_string<PathChar>& from, const std::basic_string<PathChar>& to,
           Replace replace) {
#ifdef _WIN32
  const DWORD flags = replace == Replace::kExisting ? MOVEFILE_REPLACE_EXISTING : 0;
  return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : LastFailure();
#else
  if (replace == Replace::kExisting) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that kind of rename: a hard link refuses an
  // existing name just as well, and the temporary name then goes.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
#endif
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION x, y;
  return FileIdentity(a, x) && FileIdentity(b, y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
#else
  // stat follows symbolic links: a link to IN resolves to IN itself.
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
#endif
}

bool Exists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
#endif
}

ReplacingOutput::~ReplacingOutput() {
  Remove();
}

bool ReplacingOutput::Create(const std::string& target, std::string_view tool, std::string& error,
                             Staging staging) {
  target_ = target;
  const bool in_folder = staging == Staging::kFolder;
  if (FreeSlots() < (in_folder ? 3 : 1)) {
    error = target + ": too many files at once";
    return false;
  }
  const std::string name = NameOf(target);
  const std::string prefix = FolderOf(target) + "." + name + "." + std::string(tool) + "-";
  if (SystemPath(prefix).size() + (in_folder ? 2 * name.size() + 20 : 8) >= kMaxPath) {
    error = target + ": " + Reason(kTooLong);
    return false;
  }
  InstallHandlers();
  std::random_device seed;
  std::mt19937 random(seed());
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    const auto system_path = SystemPath(candidate);
    const SignalsHeld held;
    const int failure = in_folder ? MakePrivateFolder(system_path) : CreateExclusively(system_path);
    if (failure != 0) {
      if (IsExists(failure)) continue;
      error = target + ": cannot create a " + (in_folder ? "folder" : "file") +
              " beside it: " + Reason(failure);
      return false;
    }
    if (!in_folder) {
      temp_ = candidate;
      slots_[0] = Arm(system_path, false);
      return true;
    }
    folder_ = candidate;
    slots_[2] = Arm(system_path, true);
    temp_ = candidate + kSeparator + name;
    slots_[0] = Arm(SystemPath(temp_), false);
    scratch_ = candidate + kSeparator + "scratch-" + name;
    slots_[1] = Arm(SystemPath(scratch_), false);
    return true;
  }
  error = target + ": cannot create a file beside it: " + Reason(kExists);
  return false;
}

std::string ReplacingOutput::FolderFile(std::string_view name) const {
  return folder_.empty() ? std::string() : folder_ + kSeparator + std::string(name);
}

bool ReplacingOutput::WriteTo(const std::string& path, const std::vector<std::uint8_t>& data,
                              std::string& error) {
  const int failure = WriteAll(SystemPath(path), data);
  if (failure) error = target_ + ": " + Reason(failure);
  return !failure;
}

std::FILE* ReplacingOutput::OpenTemporary(std::string& error) {
#ifdef _WIN32
  const HANDLE handle = OpenForWriting(SystemPath(temp_), CREATE_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) {
    error = target_ + ": " + Reason(LastFailure());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  const int failure = errno;
  if (!file) fd < 0 ? CloseHandle(handle) : _close(fd);
#else
  const int fd = open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  const int failure = errno;
  if (!file && fd >= 0) close(fd);
#endif
  // The C library's failures, on either system.
  if (!file) error = target_ + ": " + std::strerror(failure);
  return file;
}

bool ReplacingOutput::Commit(Replace replace, std::string& error) {
  const SignalsHeld held;
  const int failure = Rename(SystemPath(temp_), SystemPath(target_), replace);
  if (failure) {
    error = target_ + ": " +
            (IsExists(failure) ? std::string("exists; use -f to replace it") : Reason(failure));
    Remove();
    return false;
  }
  Disarm(slots_[0]);
  temp_.clear();
  Remove();
  return true;
}

void ReplacingOutput::Remove() {
  const SignalsHeld held;
  RemovePath(temp_, false);
  RemovePath(scratch_, false);
  RemovePath(folder_, true);
  for (int& slot : slots_) Disarm(slot);
  temp_.clear();
  scratch_.clear();
  folder_.clear();
}

}  // namespace tools
