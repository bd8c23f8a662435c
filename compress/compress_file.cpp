/*
 * Builds the container: a header of the signature and a little-endian 32-bit length, then the code
 * stream from lzh::PackStream. Each of the three entry points writes the header first and reads
 * the input through a CountedSource, which limits how much of it is read and raises once it holds
 * more than expected. The known-size entry also checks afterwards that exactly the announced count
 * arrived; the streaming entry writes a length of 0 for the caller to replace.
 */
#include "compress/compress_file.h"

#include <string>
#include <utility>

#include "host/exceptions.h"
#include "lzh/memory_streams.h"

namespace compress {

namespace {

constexpr const char* kTooLarge =
    "input of 2 GiB or more: the length field holds at most 2147483647 bytes";

// Passes the input on and counts it, reading at most one byte past limit:
// that byte is enough to refuse the input, and an input that keeps growing
// is not read on.
class CountedSource : public lzh::PackSource {
 public:
  CountedSource(lzh::PackSource& input, std::uint64_t limit, std::string over_limit)
      : input_(input), limit_(limit), over_limit_(std::move(over_limit)) {}
  std::size_t Read(std::uint8_t* data, std::size_t size) override {
    // count_ never passes limit_ + 1 without raising, so this does not wrap: with limit 10 and 10
    // bytes counted, allowed is 1, and one more byte makes count 11 and raises.
    const std::uint64_t allowed = limit_ + 1 - count_;
    const std::size_t n = input_.Read(data, size < allowed ? size : allowed);
    count_ += n;
    if (count_ > limit_) host::Raise<host::Exception>(over_limit_);
    return n;
  }
  std::uint64_t Count() const { return count_; }

 private:
  lzh::PackSource& input_;
  std::uint64_t limit_;
  std::string over_limit_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::array<std::uint8_t, HeaderSize> ContainerHeader(std::uint32_t length) {
  std::array<std::uint8_t, HeaderSize> header;
  StoreLittleEndian32(header.data(), CompressedFileSignature);
  StoreLittleEndian32(header.data() + 4, length);
  return header;
}

std::vector<std::uint8_t> CompressToContainer(std::span<const std::uint8_t> input,
                                              const lzh::PackOptions& options) {
  if (input.size() > MaxExpandedLength) host::Raise<host::Exception>(kTooLarge);
  std::vector<std::uint8_t> out;
  // Only a first guess at the size; the sink grows the vector beyond it as needed.
  out.reserve(input.size() / 2 + 64);
  lzh::MemorySource source(input);
  lzh::VectorSink sink(out);
  CompressToContainer(source, input.size(), sink, options);
  return out;
}

void CompressToContainer(lzh::PackSource& input, std::uint64_t size, lzh::PackSink& output,
                         const lzh::PackOptions& options) {
  if (size > MaxExpandedLength) host::Raise<host::Exception>(kTooLarge);
  const auto header = ContainerHeader(static_cast<std::uint32_t>(size));
  output.Write(header.data(), header.size());
  // A limit of size lets an input that grew be refused after one extra byte.
  CountedSource counted(
      input, size, "input changed while it was read: more than " + std::to_string(size) + " bytes");
  lzh::PackStream(counted, output, size, options);
  // A short input raises nothing while read; only the count after packing shows it.
  if (counted.Count() != size) {
    host::Raise<host::Exception>(
        "input changed while it was read: " + std::to_string(counted.Count()) +
        " bytes instead of " + std::to_string(size));
  }
}

std::uint64_t CompressToContainer(lzh::PackSource& input, lzh::PackSink& output,
                                  const lzh::PackOptions& options) {
  // The placeholder length stays 0 until the caller writes ContainerHeader over it with the count
  // returned below.
  const auto header = ContainerHeader(0);
  output.Write(header.data(), header.size());
  CountedSource counted(input, MaxExpandedLength, kTooLarge);
  return lzh::PackStream(counted, output, 0, options);
}

}  // namespace compress
