// How hzl writes a file that the user named: into a new temporary file
// beside it, renamed over it only once complete, so that the named file is
// either the new one or exactly what stood there before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hzl {

// True when both paths name one existing file, through hard or symbolic
// links too. A path that does not exist names no file.
bool SameFile(const std::string& a, const std::string& b);

// True when something stands at the path, a dangling symbolic link included.
bool Exists(const std::string& path);

// One temporary file beside a target. While it exists, SIGINT and SIGTERM
// remove it before the program ends as the signal would have ended it; the
// destructor removes it unless Commit renamed it over the target.
class ReplacingOutput {
 public:
  ReplacingOutput() = default;
  ~ReplacingOutput();
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;

  // Creates the temporary file exclusively (a name nobody else holds, mode
  // as the umask allows) in the target's folder, so that the rename stays
  // within one file system. On failure error names the target and why.
  bool Create(const std::string& target, std::string& error);
  const std::string& TemporaryPath() const { return temp_; }

  // Writes the bytes into the temporary file, which must be empty.
  bool Write(const std::vector<std::uint8_t>& data, std::string& error);

  // Renames the temporary file over the target; on failure it is removed.
  bool Commit(std::string& error);

 private:
  void Remove();

  std::string target_;
  std::string temp_;
};

}  // namespace hzl
