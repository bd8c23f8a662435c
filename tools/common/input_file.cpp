/*
 * Looks at a named input file before use. CheckInputFile classifies the path with the system's
 * calls and opens a regular file once to check that it can be read. NotRegular and
 * CompressedFileProblem turn that result into one line of text, and the latter checks the first
 * bytes read by ReadFileHead against the container header.
 */
#include "tools/common/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compress/container.h"
#include "tools/common/utf8_paths.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/win32/wide_text.h"
#include "tools/common/win32_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tools {

#ifdef _WIN32

InputFile CheckInputFile(const std::string& path) {
  InputFile file;
  const std::wstring wide = host::win32::Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    file.problem = SystemErrorText(GetLastError());
    return file;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    file.kind = FileKind::kFolder;
    file.stands = "a folder";
    file.problem = "a folder, not a file";
    return file;
  }
  // Shared every way, so that looking does not disturb anyone else's use.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    // The attributes describe the link itself, while CreateFileW follows it. So a reparse point
    // whose target is not found is reported as a link to nothing.
    const bool dangling = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                          (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND);
    file.problem =
        dangling ? "a link to nothing (its target does not exist)" : SystemErrorText(failure);
    return file;
  }
  LARGE_INTEGER size{};
  // Pipes and character devices become kStream, with size 0 and no problem.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    file.kind = FileKind::kStream;
    file.stands = "a device";
  } else if (!GetFileSizeEx(handle, &size)) {
    file.problem = SystemErrorText(GetLastError());
  } else {
    file.kind = FileKind::kRegular;
    file.size = static_cast<std::uint64_t>(size.QuadPart);
  }
  CloseHandle(handle);
  return file;
}

#else

InputFile CheckInputFile(const std::string& path) {
  InputFile file;
  struct stat st {};
  // stat follows links; lstat is asked only after ENOENT, to tell a dangling symbolic link from a
  // missing path.
  if (stat(path.c_str(), &st) != 0) {
    const int failure = errno;
    struct stat link {};
    const bool dangling =
        failure == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    file.problem = dangling ? "a symbolic link to nothing (its target does not exist)"
                            : std::strerror(failure);
    return file;
  }
  if (S_ISDIR(st.st_mode)) {
    file.kind = FileKind::kFolder;
    file.stands = "a folder";
    file.problem = "a folder, not a file";
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    // Not opened: a FIFO would wait for its writer.
    file.kind = FileKind::kStream;
    file.stands = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    return file;
  }
  // Opened only to learn whether reading is permitted; the size comes from the earlier stat.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    file.problem = std::strerror(errno);
    return file;
  }
  close(fd);
  file.kind = FileKind::kRegular;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

#endif

std::string NotRegular(const InputFile& file) {
  return file.kind == FileKind::kRegular ? std::string() : file.stands + ", not a regular file";
}

bool ReadFileHead(const std::string& path, std::size_t count, std::vector<std::uint8_t>& head,
                  std::string& error) {
  std::FILE* f = OpenFile(path, "rb");
  if (!f) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  head.resize(count);
  // Shrinks to the bytes actually read, so a file shorter than count gives a shorter head, not an
  // error.
  head.resize(std::fread(head.data(), 1, count, f));
  const bool ok = !std::ferror(f);
  if (!ok) error = path + ": " + std::strerror(errno);
  std::fclose(f);
  return ok;
}

std::string CompressedFileProblem(const std::string& path, const InputFile& file) {
  // Folders, streams and missing paths get no verdict here.
  if (file.kind != FileKind::kRegular) return "";
  if (file.size == 0) return "empty, not a compressed file";
  std::vector<std::uint8_t> head;
  std::string error;
  // Strips the "<path>: " prefix that ReadFileHead adds: "a.z: Permission denied" becomes
  // "Permission denied".
  if (!ReadFileHead(path, compress::HeaderSize, head, error)) return error.substr(path.size() + 2);
  if (head.size() < compress::HeaderSize ||
      compress::LoadLittleEndian32(head.data()) != compress::CompressedFileSignature) {
    return "not a compressed file (it does not begin with \"!HZL\" and the length)";
  }
  return "";
}

}  // namespace tools
