// The container writer: "!HZL", the length, the code stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lzh/pack.h"

namespace compress {

// Raises host::Exception for an input of 2^31 bytes or more: the length
// field is signed 32-bit.
std::vector<std::uint8_t> CompressToContainer(std::span<const std::uint8_t> input,
                                              const lzh::PackOptions& options = {});

// The container for exactly size bytes read from the input, written to the
// output as it is made, the header first. Raises host::Exception before
// reading anything when size is 2^31 or more, and when the input ends
// before size bytes or holds more.
void CompressToContainer(lzh::PackSource& input, std::uint64_t size, lzh::PackSink& output,
                         const lzh::PackOptions& options = {});

}  // namespace compress
