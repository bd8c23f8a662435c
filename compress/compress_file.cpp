#include "compress/compress_file.h"

#include <string>

#include "compress/container.h"
#include "host/exceptions.h"

namespace compress {

std::vector<std::uint8_t> CompressToContainer(std::span<const std::uint8_t> input,
                                              const lzh::PackOptions& options) {
  if (input.size() > 0x7FFFFFFFu) {
    host::Raise<host::Exception>(
        "input of 2 GiB or more: the length field holds at most 2147483647 bytes");
  }
  std::vector<std::uint8_t> out(HeaderSize);
  StoreLittleEndian32(out.data(), CompressedFileSignature);
  StoreLittleEndian32(out.data() + 4, static_cast<std::uint32_t>(input.size()));
  const std::vector<std::uint8_t> stream = lzh::PackStream(input, options);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

namespace {

// Passes the input on and counts it, so that an input that is not the size
// it was said to be is caught.
class CountedSource : public lzh::PackSource {
 public:
  explicit CountedSource(lzh::PackSource& input) : input_(input) {}
  std::size_t Read(std::uint8_t* data, std::size_t size) override {
    const std::size_t n = input_.Read(data, size);
    count_ += n;
    return n;
  }
  std::uint64_t Count() const { return count_; }

 private:
  lzh::PackSource& input_;
  std::uint64_t count_ = 0;
};

}  // namespace

void CompressToContainer(lzh::PackSource& input, std::uint64_t size, lzh::PackSink& output,
                         const lzh::PackOptions& options) {
  if (size > 0x7FFFFFFFu) {
    host::Raise<host::Exception>(
        "input of 2 GiB or more: the length field holds at most 2147483647 bytes");
  }
  std::uint8_t header[HeaderSize];
  StoreLittleEndian32(header, CompressedFileSignature);
  StoreLittleEndian32(header + 4, static_cast<std::uint32_t>(size));
  output.Write(header, sizeof header);
  CountedSource counted(input);
  lzh::PackStream(counted, output, size, options);
  if (counted.Count() != size) {
    host::Raise<host::Exception>(
        "input changed while it was read: " + std::to_string(counted.Count()) +
        " bytes instead of " + std::to_string(size));
  }
}

}  // namespace compress
