// What this run wrote into the one file that it will start, so that the
// file can be shown to hold exactly those bytes when it is started: between
// closing its writer and taking the read-only hold of the launch, another
// process could have put other bytes in its place. Only that file is
// hashed; nothing else that the run writes is compared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/win32/sha256.h"

namespace host::win32 {

class WrittenFile {
 public:
  // The path of the file to watch. The hash is made now, so that a system
  // without bcrypt ends the run before anything is written.
  void Watch(const std::string& path);
  const std::string& Path() const { return path_; }

  // Before a file is created under the path: a hash for what goes into it.
  void Prepare();
  // The file was created (emptied) and is reached through the handle.
  void Created(void* handle);
  // Bytes that a write through a handle placed in its file.
  void Wrote(void* handle, const void* data, std::uint32_t count);
  void Closed(void* handle);
  // The file under the path is gone: nothing is known of it any more.
  void Deleted(const std::string& path);
  // Deleting it failed: what stands there is whatever was left, and it is
  // never to be taken for a file that this run completed.
  void DeleteFailed(const std::string& path);

  // True when the file under the path, read through the handle from its
  // start, holds what this run wrote into it, or when this run wrote no file
  // of that path; false when the bytes differ or cannot be read or hashed.
  bool Matches(const std::string& path, void* handle) const;

 private:
  enum class State { kNotWritten, kWriting, kComplete, kUnknown };

  std::string path_;
  State state_ = State::kNotWritten;
  void* handle_ = nullptr;  // while it is written
  std::unique_ptr<Sha256> hash_;
  std::uint64_t size_ = 0;
  Digest digest_{};
};

}  // namespace host::win32
