/*
 * Opens stdio files through the system's own open call instead of fopen, so that on Windows the
 * handle shares reading, writing and deletion, and hands each one out as a UniqueFile. SeekTo and
 * FileSize then move through it with 64-bit positions, and CloseFile ends its life, reporting what
 * the final flush met. FileSize leaves the position at the end, so a caller reads from the start
 * only after SeekTo(file, 0).
 */
#include "tools/common/shared_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/win32/wide_text.h"
#include "tools/common/win32_error.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tools {

UniqueFile OpenSharedFile(const std::string& path, FileAccess access, std::string& error) {
  // kCreate makes or empties the file for writing and reading back; kRead only opens an existing
  // file for reading.
  const bool create = access == FileAccess::kCreate;
#ifdef _WIN32
  const HANDLE handle =
      CreateFileW(host::win32::Wide(path).c_str(), GENERIC_READ | (create ? GENERIC_WRITE : 0),
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // No descriptor exists yet, so the reason comes from the system's error code, not from errno.
  if (handle == INVALID_HANDLE_VALUE) {
    error = path + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (create ? 0 : _O_RDONLY));
  // Once _open_osfhandle succeeds the descriptor owns the handle, so the handle is closed directly
  // only when it fails.
  if (fd < 0) CloseHandle(handle);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, create ? "w+b" : "rb");
  if (!file && fd >= 0) _close(fd);
#else
  const int fd = open(path.c_str(),
                      create ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0666);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, create ? "w+b" : "rb");
  if (!file && fd >= 0) close(fd);
#endif
  // errno is whatever the failing open or fdopen call left.
  if (!file) error = path + ": " + std::strerror(errno);
  return UniqueFile(file);
}

bool SeekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::optional<std::uint64_t> FileSize(std::FILE* file) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return std::nullopt;
  const __int64 size = _ftelli64(file);
#else
  if (fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
  const off_t size = ftello(file);
#endif
  // A negative position from the tell call means failure.
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

bool CloseFile(UniqueFile file, const std::string& path, std::string& error) {
  // release hands the FILE to fclose alone, so the deleter does not close it a second time, and
  // the file counts as closed even when fclose reports an error.
  if (std::fclose(file.release()) == 0) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

}  // namespace tools
