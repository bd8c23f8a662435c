// The ten payload files from a folder: each by its payload name, or, for a
// compressed entry, its original, compressed here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tools/pack/packer.h"

namespace merlavox_pack {

using Payload = std::array<std::vector<std::uint8_t>, kPayloadCount>;

// Raises PackError naming the file for a missing entry, two candidates for
// one entry, a compressed file that does not expand, or a file too large.
// Names match whatever their case, as they would on Windows.
Payload GatherPayload(const std::filesystem::path& folder);

// Reads a whole file; PackError naming it when that fails.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path,
                                        std::uint64_t max_size = 0xFFFFFFFFu);

}  // namespace merlavox_pack
