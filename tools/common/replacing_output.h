// How the tools publish a file that the user named: they write it into a new
// temporary file beside it and rename that over the name only once it is
// complete, so that the named file is either the new one or exactly what
// stood there before. hzl and merlavox-pack both publish through here.
// Paths are UTF-8 on every system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// True when both paths name one existing file, through hard or symbolic
// links too. A path that does not exist names no file.
bool SameFile(const std::string& a, const std::string& b);

// True when something stands at the path, a dangling symbolic link included.
bool Exists(const std::string& path);

// Whether Commit may replace a file that stands at the target.
enum class Replace { kNever, kExisting };

// Where the new file is made before it is published.
enum class Staging {
  kFile,    // a temporary file beside the target, made empty at once
  kFolder,  // a private folder beside it (mode 0700), for a program that
            // insists on making the file itself; it holds the file and a
            // scratch file, neither of which exists before it is written
};

// One temporary file (or folder) beside a target. While it exists, an
// interruption (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and the console's
// closing on Windows) removes it before the program ends as it would have
// ended anyway; the destructor removes it unless Commit renamed the file
// over the target. A program may hold a few of them at once.
class ReplacingOutput {
 public:
  ReplacingOutput() = default;
  ~ReplacingOutput();
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;

  // Creates ".NAME.<tool>-" and six letters exclusively in the target's
  // folder, so that the rename stays within one file system. On failure
  // error names the target and why.
  bool Create(const std::string& target, std::string_view tool, std::string& error,
              Staging staging = Staging::kFile);
  // The file that Commit publishes.
  const std::string& TemporaryPath() const { return temp_; }
  // Beside it in the private folder (Staging::kFolder), an intermediate
  // file that goes with the folder.
  const std::string& ScratchPath() const { return scratch_; }
  // Another file in the private folder, named name; it goes with the
  // folder like the others. Empty without Staging::kFolder.
  std::string FolderFile(std::string_view name) const;

  // The temporary file opened for writing from its start, for a program
  // that writes it as it goes; the caller closes it. Null, with error
  // naming the target, when it cannot be opened. Shared for deletion on
  // Windows, as every handle here is, so that an interruption still
  // removes it while it is open.
  std::FILE* OpenTemporary(std::string& error);

  // Writes the bytes into the temporary (or the scratch) file.
  bool Write(const std::vector<std::uint8_t>& data, std::string& error) {
    return WriteTo(temp_, data, error);
  }
  bool WriteScratch(const std::vector<std::uint8_t>& data, std::string& error) {
    return WriteTo(scratch_, data, error);
  }

  // Renames the temporary file over the target; on failure it is removed.
  // With Replace::kNever a file that appeared at the target meanwhile is
  // kept and the commit fails with "exists; use -f to replace it".
  bool Commit(Replace replace, std::string& error);

 private:
  bool WriteTo(const std::string& path, const std::vector<std::uint8_t>& data, std::string& error);
  void Remove();

  std::string target_;
  std::string temp_;
  std::string scratch_;
  std::string folder_;
  int slots_[3] = {-1, -1, -1};  // where the interruption handler finds them
};

}  // namespace tools
