// A file that the user named as input, looked at before any work is done
// with it, so that the line a tool prints names the real cause ("Permission
// denied", "a folder, not a file", "empty") rather than whatever a read met
// later on. Paths are UTF-8 on every system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

enum class FileKind {
  kMissing,  // nothing there, or a link to nothing; see the reason
  kRegular,  // a plain file, possibly reached through links
  kFolder,
  kStream,  // a FIFO, a socket or a device: readable, but of no known size
};

struct InputFile {
  FileKind kind = FileKind::kMissing;
  std::uint64_t size = 0;  // of a regular file
  // What stands there when it is no regular file: "a folder", "a FIFO", ...
  std::string stands;
  // Empty when the file can be opened for reading; else why not, in the
  // system's words ("No such file or directory", "Permission denied"), or
  // what stands there instead ("a folder, not a file").
  std::string problem;
};

// Follows symbolic links, and opens a regular file once to learn whether it
// can be read (a FIFO is not opened: that would wait for a writer).
InputFile CheckInputFile(const std::string& path);

// "<stands>, not a regular file", for a caller that takes regular files only;
// empty for a regular file.
std::string NotRegular(const InputFile& file);

// The first bytes of a readable file, up to count of them; false with error
// ("<path>: <reason>") when it cannot be read.
bool ReadFileHead(const std::string& path, std::size_t count, std::vector<std::uint8_t>& head,
                  std::string& error);

// Why a file is not a compressed file, judged from its first eight bytes and
// its size; empty when it is one. A FIFO or a device is not judged here.
std::string CompressedFileProblem(const std::string& path, const InputFile& file);

}  // namespace tools
