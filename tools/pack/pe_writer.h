// Writes a PE image with a new resource section appended after its last
// section: the code and data before it stay where they are, byte for byte.
// The file is planned from the resources' sizes first, so that one too
// large for the image is refused before any data are read, and then
// written front to back, each resource's data read as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/byte_io.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/pe_checksum.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/resource_tree.h"

namespace merlavox_pack {

// The PE format's own limit: Windows loads no image of 2 GiB or more.
inline constexpr std::uint64_t kMaxImageSize = 0x80000000u;

// The largest image (SizeOfImage) the packer writes for a stub of that kind. A 32-bit
// process maps the whole image into its 2 GiB of address space, beside its
// DLLs and heaps; where a PE32 image is too large for that the system
// cannot start it.
std::uint64_t MaxImageSize(bool pe32_plus);

// The resources would make an image that the stub's kind cannot have: a
// fault of the payload's size, not of the stub.
class ImageTooLarge : public PackError {
 public:
  using PackError::PackError;
};

struct InstallerPlan {
  // The stub with the new section's header and the headers' sizes, the
  // checksum field 0, and the zeros up to the new section.
  std::vector<std::uint8_t> head;
  std::vector<SectionEntry> resources;
  SectionLayout section;
  std::uint64_t file_size = 0;
  std::uint64_t image_size = 0;
  std::size_t checksum_offset = 0;
};

// Lays out the image's bytes (pe read whole, by ReadPeImage) with the
// resources in a new last section ".rsrc", the resource directory pointing
// at it, and the headers updated; reads none of the resources' data. The
// image carries no signature (the stub check refuses one). Raises
// PackError when the headers leave no room for one more section header,
// and ImageTooLarge when the image would be larger than MaxImageSize for
// the stub's kind.
InstallerPlan PlanInstaller(const PeImage& pe, std::vector<SectionEntry> resources);

// Writes the planned file, reading each resource's data as it goes, and
// sets the checksum once all of it has passed.
void WriteInstaller(const InstallerPlan& plan, ByteOutput& out);

}  // namespace merlavox_pack
