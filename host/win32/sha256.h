// SHA-256 through the system's cryptography primitives (bcrypt.dll, there
// since Windows Vista), for telling a file from one with other bytes even
// when someone chose those bytes to look alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host::win32 {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // Raises EOSError when bcrypt.dll or one of its entry points is missing.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system could not provide the hash; nothing is then
  // hashed and Finish gives no digest.
  bool Valid() const { return hash_ != nullptr; }
  void Add(const void* data, std::size_t size);
  // The digest of everything added; false when any step failed.
  bool Finish(Digest& digest);

 private:
  void* algorithm_ = nullptr;
  void* hash_ = nullptr;
  // Windows 7 wants the hash object's memory from its caller.
  std::vector<std::uint8_t> object_;
  bool failed_ = false;
};

}  // namespace host::win32
