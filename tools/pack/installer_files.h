// The files that the packer reads and writes as it streams: the payload
// files read as they are written into the installer, the installer itself,
// and the signed copy read back. Errors name the file the user knows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tools/common/shared_file.h"
#include "tools/pack/byte_io.h"

namespace merlavox_pack {

// A file read at any offset, as large as it was when opened: one that
// grows or shrinks while it is read is refused ("changed while it was
// read"), since what was planned from its size would no longer hold.
class FileBytes : public RandomAccessBytes {
 public:
  // Raises PackError naming shown when the file cannot be opened.
  static std::shared_ptr<FileBytes> Open(const std::string& path, const std::string& shown);
  // A file the packer has written and keeps open for reading it back.
  FileBytes(tools::UniqueFile file, std::string shown, std::uint64_t size);

  std::uint64_t Size() const override { return size_; }
  void Read(std::uint64_t at, std::span<std::uint8_t> into) const override;

 private:
  tools::UniqueFile file_;
  std::string shown_;
  std::uint64_t size_;
  mutable std::uint64_t position_ = 0;  // spares a seek for each piece read in order
};

// The installer as it is written, into a file that the packer made.
class FileOutput : public ByteOutput {
 public:
  // Raises PackError naming shown when the file cannot be made.
  FileOutput(const std::string& path, std::string shown);
  void Write(std::span<const std::uint8_t> bytes) override;
  void Rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) override;
  // Raises PackError when what was written cannot be stored.
  void Close();

 private:
  [[noreturn]] void Fail() const;

  tools::UniqueFile file_;
  std::string shown_;
  std::uint64_t size_ = 0;
};

}  // namespace merlavox_pack
