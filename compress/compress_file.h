// The container writer: "!HZL", the length, the code stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "compress/container.h"
#include "lzh/pack.h"

namespace compress {

// The largest input a container holds: the length field is signed 32-bit.
inline constexpr std::uint64_t MaxExpandedLength = 0x7FFFFFFF;

// Raises host::Exception for an input of 2^31 bytes or more: the length
// field is signed 32-bit.
std::vector<std::uint8_t> CompressToContainer(std::span<const std::uint8_t> input,
                                              const lzh::PackOptions& options = {});

// The container for exactly size bytes read from the input, written to the
// output as it is made, the header first. Raises host::Exception before
// reading anything when size is 2^31 or more, and when the input ends
// before size bytes or holds more; of an input that grew it reads no more
// than size + 1 bytes.
void CompressToContainer(lzh::PackSource& input, std::uint64_t size, lzh::PackSink& output,
                         const lzh::PackOptions& options = {});

// The container for an input whose size is known only at its end (a pipe):
// the header goes out first with a length of 0, and the caller puts
// ContainerHeader(size) over it with the size returned. Raises
// host::Exception once 2^31 bytes have arrived, reading no further.
std::uint64_t CompressToContainer(lzh::PackSource& input, lzh::PackSink& output,
                                  const lzh::PackOptions& options = {});

// "!HZL" and the length.
std::array<std::uint8_t, HeaderSize> ContainerHeader(std::uint32_t length);

}  // namespace compress
