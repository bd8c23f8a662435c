// The encoder: writes a code stream that the decoder expands to the input
// exactly, keeping the same adaptive code tree symbol by symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace lzh {

// Where the encoder reads its input, in order.
class PackSource {
 public:
  virtual ~PackSource() = default;
  // Up to size bytes into data; 0 only at the end of the input, after which
  // the encoder asks no more. A read of fewer bytes is not taken for the
  // end: the encoder reads on. A source that cannot read raises.
  virtual std::size_t Read(std::uint8_t* data, std::size_t size) = 0;
};

// Where the encoder writes its code stream, in order. A sink that cannot
// write raises.
class PackSink {
 public:
  virtual ~PackSink() = default;
  virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
};

struct PackOptions {
  bool fast = false;  // greedy longest-match parsing instead of the cost-based parse
  // Called now and then with the input bytes done so far.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The code stream for the input, padded with zero bits to a whole byte.
std::vector<std::uint8_t> PackStream(std::span<const std::uint8_t> input,
                                     const PackOptions& options = {});

// The same code stream for everything the source holds, whatever pieces the
// source hands it out in, written to the sink in chunks as it is made; the
// memory it takes does not grow with the input. Returns the number of input
// bytes. total is the input's size for the progress reports, 0 when
// unknown. Raises std::length_error once the input reaches 2 GiB.
std::uint64_t PackStream(PackSource& input, PackSink& output, std::uint64_t total,
                         const PackOptions& options = {});

}  // namespace lzh
