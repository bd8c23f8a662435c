// Writes a PE image with a new resource section appended after its last
// section: the code and data before it stay where they are, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/pack/pe_image.h"
#include "tools/pack/resource_tree.h"

namespace merlavox_pack {

// The image's bytes with the resources in a new last section ".rsrc", the
// resource directory pointing at it, the headers updated and the checksum
// set. The image carries no signature (the stub check refuses one). Raises PackError when the
// headers leave no room for one more section header or the image would
// outgrow what a PE file can address.
std::vector<std::uint8_t> WriteWithResources(const PeImage& pe,
                                             const std::vector<Resource>& resources);

// The PE checksum: the 16-bit one's-complement sum of the file, the
// checksum field taken as 0, plus the file's length.
std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksum_offset);

// The largest image the packer writes: Windows loads no image of 2 GiB or more.
inline constexpr std::uint64_t kMaxImageSize = 0x80000000u;

}  // namespace merlavox_pack
