// The host's services with the bytes written counted on the way, so that
// hzl x can show how far an expansion has come without the driver, which
// the bootstrapper shares, knowing of any progress.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/host.h"

namespace hzl {

// Wraps another Services, passing every call on to it unchanged; only Write also counts, so the
// driver sees the host's own results and failures.
class CountingServices final : public host::Services {
 public:
  // written(total) after every write that moved bytes.
  CountingServices(host::Services& host, std::function<void(std::uint64_t)> written)
      : host_(host), written_(std::move(written)) {}

  std::int32_t Write(host::FileHandle file, const void* buffer, std::uint32_t count) override {
    const std::int32_t moved = host_.Write(file, buffer, count);
    // Only a positive result counts: zero or a negative failure leaves the total as it was and
    // calls no callback, and the host's result goes back to the caller unchanged.
    if (moved > 0) {
      total_ += static_cast<std::uint64_t>(moved);
      // The total covers every write through this object, to any file: writes of 4096 and then 100
      // bytes report 4096 and then 4196.
      written_(total_);
    }
    return moved;
  }

  // Everything else as the host does it.
  void* Allocate(std::size_t size) override { return host_.Allocate(size); }
  void Release(void* block) override { host_.Release(block); }
  host::FileHandle OpenForReading(const std::string& path) override {
    return host_.OpenForReading(path);
  }
  host::FileHandle CreateForWriting(const std::string& path) override {
    return host_.CreateForWriting(path);
  }
  std::int32_t Read(host::FileHandle file, void* buffer, std::uint32_t count) override {
    return host_.Read(file, buffer, count);
  }
  void Flush(host::FileHandle file) override { host_.Flush(file); }
  void Close(host::FileHandle file) override { host_.Close(file); }
  void Delete(const std::string& path) override { host_.Delete(path); }
  std::string LastErrorText() override { return host_.LastErrorText(); }
  std::string FullPath(const std::string& path) override { return host_.FullPath(path); }
  bool IsFolder(const std::string& path) override { return host_.IsFolder(path); }
  bool CreateFolder(const std::string& path) override { return host_.CreateFolder(path); }
  host::FileHandle OpenHeld(const std::string& path) override { return host_.OpenHeld(path); }
  void KeepWritesTo(const std::string& path) override { host_.KeepWritesTo(path); }
  std::string TempPath() override { return host_.TempPath(); }
  void ClaimStagingFolder(const std::string& path,
                          std::span<const std::string_view> names) override {
    host_.ClaimStagingFolder(path, names);
  }
  bool FindResource(const std::string& type, const std::string& name,
                    host::ResourceBytes& bytes) override {
    return host_.FindResource(type, name, bytes);
  }
  void Launch(const std::string& file, const std::string& working_folder) override {
    host_.Launch(file, working_folder);
  }

 private:
  // Held by reference, so the wrapped host must outlive this object.
  host::Services& host_;
  // Called on every counted write, so it should be cheap; it runs on the writer's thread, inside
  // Write.
  std::function<void(std::uint64_t)> written_;
  // Starts at zero for each object and is never reset.
  std::uint64_t total_ = 0;
};

}  // namespace hzl
