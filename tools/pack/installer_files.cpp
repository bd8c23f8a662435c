/*
 * Reads and writes the packer's files through stdio handles, raising every failure as a PackError
 * that names the file as the user knows it. FileBytes fixes a file's size when it is opened and
 * refuses a read that finds the file shorter or longer. FileOutput appends, can overwrite bytes it
 * wrote earlier, and then returns to its end.
 */
#include "tools/pack/installer_files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/pack/pack_error.h"

namespace merlavox_pack {

std::shared_ptr<FileBytes> FileBytes::Open(const std::string& path, const std::string& shown) {
  std::string error;
  tools::UniqueFile file = tools::OpenSharedFile(path, tools::FileAccess::kRead, error);
  // Drops the first path.size() characters of the error and puts shown before the rest.
  if (!file) throw PackError(shown + error.substr(path.size()));
  const auto size = tools::FileSize(file.get());
  if (!size) throw PackError(shown + ": " + std::strerror(errno));
  return std::make_shared<FileBytes>(std::move(file), shown, *size);
}

// position_ starts past any valid offset, so the first Read always seeks.
FileBytes::FileBytes(tools::UniqueFile file, std::string shown, std::uint64_t size)
    : file_(std::move(file)), shown_(std::move(shown)), size_(size), position_(size + 1) {}

void FileBytes::Read(std::uint64_t at, std::span<std::uint8_t> into) const {
  if (at > size_ || into.size() > size_ - at) {
    throw PackError(shown_ + ": changed while it was read");
  }
  // Pieces read in order start where the last one ended, so they skip the seek.
  if (position_ != at && !tools::SeekTo(file_.get(), at)) {
    throw PackError(shown_ + ": " + std::strerror(errno));
  }
  const std::size_t got = std::fread(into.data(), 1, into.size(), file_.get());
  position_ = at + got;
  if (got != into.size()) {
    throw PackError(
        shown_ + ": " +
        (std::ferror(file_.get()) ? std::strerror(errno) : "changed while it was read"));
  }
  // A file that grew would have more to give at its end.
  if (position_ == size_ && std::fgetc(file_.get()) != EOF) {
    // fgetc consumed a byte, so the stream now stands one further on.
    ++position_;
    throw PackError(shown_ + ": changed while it was read");
  }
}

FileOutput::FileOutput(const std::string& path, std::string shown) : shown_(std::move(shown)) {
  std::string error;
  file_ = tools::OpenSharedFile(path, tools::FileAccess::kCreate, error);
  if (!file_) throw PackError(shown_ + error.substr(path.size()));
}

void FileOutput::Fail() const {
  throw PackError(shown_ + ": " + std::strerror(errno));
}

void FileOutput::Write(std::span<const std::uint8_t> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) Fail();
  size_ += bytes.size();
}

void FileOutput::Rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  if (!tools::SeekTo(file_.get(), at) ||
      std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() ||
      !tools::SeekTo(file_.get(), size_)) {
    Fail();
  }
}

void FileOutput::Close() {
  std::string error;
  if (!tools::CloseFile(std::move(file_), shown_, error)) throw PackError(error);
}

}  // namespace merlavox_pack
