#include "host/win32/written_files.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>
#include <vector>

namespace host::win32 {

void WrittenFiles::Created(void* handle, const std::string& path, std::unique_ptr<Sha256> hash) {
  closed_.erase(path);
  Open& file = open_[handle];
  file.path = path;
  file.size = 0;
  file.hash = std::move(hash);
}

void WrittenFiles::Wrote(void* handle, const void* data, std::uint32_t count) {
  const auto it = open_.find(handle);
  if (it == open_.end()) return;
  it->second.size += count;
  it->second.hash->Add(data, count);
}

void WrittenFiles::Closed(void* handle) {
  const auto it = open_.find(handle);
  if (it == open_.end()) return;
  Finished& file = closed_[it->second.path];
  file.size = it->second.size;
  file.known = it->second.hash->Finish(file.digest);
  open_.erase(it);
}

void WrittenFiles::Deleted(const std::string& path) {
  closed_.erase(path);
}

void WrittenFiles::DeleteFailed(const std::string& path) {
  closed_[path].known = false;
}

bool WrittenFiles::Matches(const std::string& path, void* handle) const {
  const auto it = closed_.find(path);
  if (it == closed_.end()) return true;
  if (!it->second.known) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size) ||
      static_cast<std::uint64_t>(size.QuadPart) != it->second.size) {
    return false;
  }
  Sha256 hash;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    DWORD moved = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, nullptr)) {
      return false;
    }
    if (moved == 0) break;
    hash.Add(buffer.data(), moved);
    total += moved;
  }
  Digest digest{};
  return total == it->second.size && hash.Finish(digest) && digest == it->second.digest;
}

}  // namespace host::win32
