/*
 * Keeps the same record for every file the run creates: open_ holds one entry per live handle with
 * its running hash, closed_ one per path with size and digest. Closed moves the open entry into
 * its path's finished entry, Deleted drops that entry, and DeleteFailed marks it unknown; Matches
 * compares only a path with an entry.
 */
#include "host/win32/written_files.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>
#include <vector>

namespace host::win32 {

WrittenFiles::Open* WrittenFiles::FindOpen(void* handle) {
  for (Open& file : open_) {
    if (file.handle == handle) return &file;
  }
  return nullptr;
}

const WrittenFiles::Finished* WrittenFiles::FindFinished(const std::string& path) const {
  for (const Finished& file : closed_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

WrittenFiles::Finished& WrittenFiles::FinishedEntry(const std::string& path) {
  for (Finished& file : closed_) {
    if (file.path == path) return file;
  }
  // A new entry starts unknown, which is what DeleteFailed needs for a path it never saw closed.
  return closed_.emplace_back(Finished{path});
}

void WrittenFiles::ForgetFinished(const std::string& path) {
  std::erase_if(closed_, [&](const Finished& file) { return file.path == path; });
}

void WrittenFiles::Created(void* handle, const std::string& path, std::unique_ptr<Sha256> hash) {
  // An earlier digest for the path no longer describes the emptied file, so it is dropped.
  ForgetFinished(path);
  Open* file = FindOpen(handle);
  // A handle value that the system hands out again replaces the old open entry instead of adding a
  // second.
  if (!file) {
    file = &open_.emplace_back();
    file->handle = handle;
  }
  file->path = path;
  file->size = 0;
  file->hash = std::move(hash);
}

void WrittenFiles::Wrote(void* handle, const void* data, std::uint32_t count) {
  Open* file = FindOpen(handle);
  if (!file) return;
  file->size += count;
  file->hash->Add(data, count);
}

void WrittenFiles::Closed(void* handle) {
  Open* open = FindOpen(handle);
  if (!open) return;
  Finished& file = FinishedEntry(open->path);
  file.size = open->size;
  file.known = open->hash->Finish(file.digest);
  open_.erase(open_.begin() + (open - open_.data()));
}

void WrittenFiles::Deleted(const std::string& path) {
  ForgetFinished(path);
}

void WrittenFiles::DeleteFailed(const std::string& path) {
  FinishedEntry(path).known = false;
}

bool WrittenFiles::Matches(const std::string& path, void* handle) const {
  const Finished* file = FindFinished(path);
  if (!file) return true;
  // A path whose digest could not be made, or whose delete failed, never matches.
  if (!file->known) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) != file->size) {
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
  return total == file->size && hash.Finish(digest) && digest == file->digest;
}

}  // namespace host::win32
