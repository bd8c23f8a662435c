/*
 * Writes a user-named file by way of a temporary file beside it. Create picks a random unused name
 * ".NAME.hzl-" plus six characters in the target's folder, creates it exclusively and arms a
 * SIGINT/SIGTERM handler with its path; Write fills the file, Commit renames it over the target,
 * and Remove, called by the destructor and by a failed Commit, deletes it. The handler's path
 * lives in one global buffer, so a later Create overwrites what the handler removes. Each change
 * to the file together with the armed state happens with both signals blocked.
 */
#include "tools/replacing_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace hzl {

namespace {

#ifdef _WIN32
// ':' splits a drive prefix too, so "C:a.exe" has the folder "C:".
constexpr const char* kPathSeparators = "/\\:";
constexpr int kBinary = O_BINARY;
#else
constexpr const char* kPathSeparators = "/";
constexpr int kBinary = 0;
#endif

// The temporary file's path as the signal handler sees it: a fixed buffer,
// since the handler may call nothing that allocates. Armed only while the
// file exists.
char g_signal_path[4096];
volatile std::sig_atomic_t g_signal_armed = 0;

// Calls only unlink, signal and raise, which do not allocate.
extern "C" void RemoveTemporaryAndEnd(int signal_number) {
  if (g_signal_armed) {
#ifdef _WIN32
    _unlink(g_signal_path);
#else
    unlink(g_signal_path);
#endif
  }
  // Ends the program as the signal would have without the handler, so that
  // the caller sees the usual status.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Keeps SIGINT and SIGTERM away while the file and the armed path change
// together, so that the handler never sees one without the other.
class SignalsHeld {
 public:
#ifdef _WIN32
  SignalsHeld() {}
#else
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    // before_ keeps the old mask, which the destructor restores, so holds may nest.
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() {
    sigprocmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t before_;
#endif
};

void InstallHandlers() {
  // Installed once per process, however many outputs are created.
  static bool installed = false;
  if (installed) return;
  installed = true;
#ifdef _WIN32
  std::signal(SIGINT, RemoveTemporaryAndEnd);
  std::signal(SIGTERM, RemoveTemporaryAndEnd);
#else
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    // A signal the caller chose to ignore stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
#endif
}

void Arm(const std::string& path) {
  // Fits because Create refuses a prefix within eight bytes of the buffer's size: the prefix, six
  // letters and the terminating zero take at most 4094 bytes.
  std::memcpy(g_signal_path, path.c_str(), path.size() + 1);
  g_signal_armed = 1;
}

void Disarm() {
  g_signal_armed = 0;
}

std::string FolderOf(const std::string& path) {
  // Keeps the trailing separator: "out/a.exe" gives "out/", and a bare name gives an empty folder,
  // so the temporary file lands in the current folder.
  const auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int RemoveFile(const std::string& path) {
#ifdef _WIN32
  return _unlink(path.c_str());
#else
  return unlink(path.c_str());
#endif
}

#ifdef _WIN32
// Windows has no inode numbers in stat; the volume and the file index of an
// open handle say the same.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well; access 0 asks only for the file's
  // attributes.
  const HANDLE file =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return ok;
}
#endif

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
  struct _stat st;
  return _stat(path.c_str(), &st) == 0;
#else
  struct stat st;
  // lstat does not follow a link, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
#endif
}

ReplacingOutput::~ReplacingOutput() {
  Remove();
}

bool ReplacingOutput::Create(const std::string& target, std::string& error) {
  target_ = target;
  const std::string prefix = FolderOf(target) + "." + NameOf(target) + ".hzl-";
  if (prefix.size() + 8 >= sizeof g_signal_path) {
    error = target + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  InstallHandlers();
  std::random_device seed;
  std::mt19937 random(seed());
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each attempt draws six of 36 characters; a clash (EEXIST) just tries another name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    // Held across open and Arm, so a signal never finds the file created but its path not yet
    // armed.
    const SignalsHeld held;
    // O_EXCL fails on anything already there, a symbolic link included, so no existing file is
    // reused.
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinary, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = target + ": cannot create a file beside it: " + std::strerror(errno);
      return false;
    }
    close(fd);
    temp_ = candidate;
    Arm(temp_);
    return true;
  }
  error = target + ": cannot create a file beside it: " + std::strerror(EEXIST);
  return false;
}

bool ReplacingOutput::Write(const std::vector<std::uint8_t>& data, std::string& error) {
  // Opened without truncation and written from offset 0, hence the rule that the file must be
  // empty.
  const int fd = open(temp_.c_str(), O_WRONLY | kBinary);
  if (fd < 0) {
    error = target_ + ": " + std::strerror(errno);
    return false;
  }
  int failure = 0;
  std::size_t done = 0;
  while (done < data.size() && !failure) {
    // Pieces of at most 1 GiB fit the unsigned count; EINTR is retried, and a write of zero bytes
    // counts as a full disk.
    const std::size_t piece = std::min<std::size_t>(data.size() - done, 1u << 30);
    const auto n = write(fd, data.data() + done, static_cast<unsigned>(piece));
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else if (n == 0) {
      failure = ENOSPC;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // A failure reported by close counts only when writing itself succeeded.
  if (close(fd) != 0 && !failure) failure = errno;
  if (failure) error = target_ + ": " + std::strerror(failure);
  return !failure;
}

bool ReplacingOutput::Commit(std::string& error) {
  const SignalsHeld held;
#ifdef _WIN32
  const bool renamed = MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  // The Windows error code is not translated; any failed move is reported as EACCES.
  const int failure = renamed ? 0 : EACCES;
#else
  const bool renamed = std::rename(temp_.c_str(), target_.c_str()) == 0;
  const int failure = renamed ? 0 : errno;
#endif
  if (!renamed) {
    error = target_ + ": " + std::strerror(failure);
    // A failed commit leaves the target untouched and removes the temporary file.
    Remove();
    return false;
  }
  // After the rename the temporary name names nothing, and the handler must not remove a file
  // someone may create under it later.
  Disarm();
  temp_.clear();
  return true;
}

void ReplacingOutput::Remove() {
  // Does nothing after a Commit or before a Create, so the destructor is harmless then.
  if (temp_.empty()) return;
  const SignalsHeld held;
  RemoveFile(temp_);
  Disarm();
  temp_.clear();
}

}  // namespace hzl
