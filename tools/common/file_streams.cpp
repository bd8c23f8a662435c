/*
 * Read returns a short count at end of file and raises only when ferror reports a failure. Write
 * raises on any short write, giving errno's text after the path.
 */
#include "tools/common/file_streams.h"

#include <cerrno>
#include <cstring>

#include "host/exceptions.h"

namespace tools {

std::size_t FileSource::Read(std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::fread(data, 1, size, file_);
  if (n < size && std::ferror(file_)) {
    host::Raise<host::Exception>(path_ + ": " + std::strerror(errno));
  }
  return n;
}

void FileSink::Write(const std::uint8_t* data, std::size_t size) {
  if (std::fwrite(data, 1, size, file_) != size) {
    host::Raise<host::Exception>(path_ + ": " + std::strerror(errno));
  }
}

}  // namespace tools
