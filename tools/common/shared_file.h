// Stdio files that a tool makes and reads in its own temporary place. On
// Windows they are opened with FILE_SHARE_DELETE, as ReplacingOutput's own
// files are, so that the interruption handler, which runs on another
// thread, removes them while they are open; the C library's fopen cannot
// ask for that. Paths are UTF-8; offsets are 64-bit on every system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace tools {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

enum class FileAccess {
  kRead,    // an existing file, for reading
  kCreate,  // a new or emptied file, for writing and reading back
};

// Null, with error "<path>: <reason>", when the file cannot be opened.
UniqueFile OpenSharedFile(const std::string& path, FileAccess access, std::string& error);

// Moves the file's position to offset from its start; false on failure.
bool SeekTo(std::FILE* file, std::uint64_t offset);

// The file's size, through its end; none on failure.
std::optional<std::uint64_t> FileSize(std::FILE* file);

// Closes the file, reporting what the last writes met (a full disk shows
// only as the buffer is flushed): true, or false with error "<path>:
// <reason>".
bool CloseFile(UniqueFile file, const std::string& path, std::string& error);

}  // namespace tools
