/*
 * Follows the one watched file through its states: Watch starts from not written, Created ties a
 * writing record to one handle, Wrote hashes only the bytes through that handle, and Closed turns
 * the hash into a digest. Matches later re-reads the held file and compares its size and digest
 * with that record.
 */
#include "host/win32/written_file.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace host::win32 {

void WrittenFile::Watch(const std::string& path) {
  path_ = path;
  state_ = State::kNotWritten;
  hash_ = std::make_unique<Sha256>();
}

void WrittenFile::Prepare() {
  // After Closed has released the hash, a new creation under the path gets a fresh one here; a
  // hash still held is kept.
  if (!hash_) hash_ = std::make_unique<Sha256>();
}

void WrittenFile::Created(void* handle) {
  state_ = State::kWriting;
  handle_ = handle;
  size_ = 0;
}

void WrittenFile::Wrote(void* handle, const void* data, std::uint32_t count) {
  // Writes through any other handle, or after the close, are not this file's and leave the record
  // alone.
  if (state_ != State::kWriting || handle != handle_) return;
  size_ += count;
  hash_->Add(data, count);
}

void WrittenFile::Closed(void* handle) {
  if (state_ != State::kWriting || handle != handle_) return;
  state_ = hash_->Finish(digest_) ? State::kComplete : State::kUnknown;
  hash_.reset();
  handle_ = nullptr;
}

void WrittenFile::Deleted(const std::string& path) {
  if (path == path_) state_ = State::kNotWritten;
}

void WrittenFile::DeleteFailed(const std::string& path) {
  if (path == path_) state_ = State::kUnknown;
}

bool WrittenFile::Matches(const std::string& path, void* handle) const {
  // Another path, or a watched path never written or since deleted, has nothing to compare and
  // passes.
  if (path != path_ || state_ == State::kNotWritten) return true;
  if (state_ != State::kComplete) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) != size_) {
    return false;
  }
  Sha256 hash;
  // Static: the program's file does not grow by it, and the launch checks
  // one file once.
  static std::uint8_t buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    DWORD moved = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &moved, nullptr)) return false;
    if (moved == 0) break;
    hash.Add(buffer, moved);
    total += moved;
  }
  Digest digest{};
  return total == size_ && hash.Finish(digest) && digest == digest_;
}

}  // namespace host::win32
