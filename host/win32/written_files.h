// What this run wrote into the files that it created, so that a file it is
// about to start can be shown to hold exactly those bytes: between closing
// its writer and taking the read-only hold of the launch, another process
// could have put other bytes in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/win32/sha256.h"

namespace host::win32 {

class WrittenFiles {
 public:
  // A file created for writing under the path, reached through the handle;
  // the hash, made before the file, takes what is written into it.
  void Created(void* handle, const std::string& path, std::unique_ptr<Sha256> hash);
  // Bytes that a write through the handle placed in its file.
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
  struct Open {
    void* handle = nullptr;
    std::string path;
    std::uint64_t size = 0;
    std::unique_ptr<Sha256> hash;
  };
  struct Finished {
    std::string path;
    std::uint64_t size = 0;
    bool known = false;  // the digest could be made
    Digest digest{};
  };
  // A run writes eleven files, so a list searched from the front serves as
  // well as a map, and costs the program a tree's code less.
  Open* FindOpen(void* handle);
  const Finished* FindFinished(const std::string& path) const;
  // The entry of the path, made (as nothing known) if there is none.
  Finished& FinishedEntry(const std::string& path);
  void ForgetFinished(const std::string& path);

  std::vector<Open> open_;
  std::vector<Finished> closed_;
};

}  // namespace host::win32
