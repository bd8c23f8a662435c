// The property the packer's fuzz target checks, shared with the replay test.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace merlavox::fuzz {

// Packs a fixed payload into the bytes as the stub, in memory. A refusal
// (PackError) is fine; anything else that escapes, or a packed file that
// does not read back with the payload, its other resources and a valid
// checksum, is a fault: its description, or "" when none.
std::string CheckPackStub(std::span<const std::uint8_t> stub);

}  // namespace merlavox::fuzz
