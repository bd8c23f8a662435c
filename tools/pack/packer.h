// The packer's work: a stub and ten payload files in, the installer out.
// No file system: the tool gives it files to read and to write, the tests
// and the fuzz target buffers, and both go through one writer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/pack/byte_io.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_writer.h"
#include "tools/pack/resource_tree.h"
#include "tools/pack/version_info.h"

namespace merlavox_pack {

inline constexpr std::size_t kPayloadCount = 10;
inline constexpr std::uint16_t kPayloadLanguage = 1031;  // German (Germany)

struct PackInput {
  std::vector<std::uint8_t> stub;
  // In manifest order; the tool, which reads the files as it writes them,
  // leaves these empty.
  std::array<std::vector<std::uint8_t>, kPayloadCount> payload;
  std::optional<std::vector<std::uint8_t>> icon;  // an .ico file
  std::optional<VersionNumber> version;
  // Strings of the version block to set, after the version: (key, text).
  std::vector<std::pair<std::u16string, std::u16string>> version_strings;
};

// Raises PackError when the stub is no PE file, not this bootstrapper's
// stub, or damaged, and when the result would not fit a PE image.
std::vector<std::uint8_t> PackInstaller(const PackInput& input);

// The resources that the installer keeps of the stub's, with the icon and
// the version block changed as the input asks (its payload is not used).
// Raises PackError as PackInstaller does for the stub, the icon and the
// version block.
std::vector<Resource> InstallerResources(const PeImage& stub, const PackInput& input);

// One payload file: its size, and where its bytes are read when they are
// written; no data while the installer is only planned.
struct PayloadFile {
  std::uint64_t size = 0;
  std::shared_ptr<const RandomAccessBytes> data;
};

// The installer with the kept resources and the ten files, planned from
// their sizes. Raises PackError as PlanInstaller does, and for a file that
// is larger than a resource can hold.
InstallerPlan PlanPackedInstaller(const PeImage& stub, std::vector<Resource> kept,
                                  const std::array<PayloadFile, kPayloadCount>& payload);

// Raises PackError unless the image is a stub of this bootstrapper as the
// kit ships it: the bootstrapper's resources (a version block naming it,
// the string table of its error report), no payload and no signature. An
// installer given in its place would come out with a second, dead payload
// section, and a signature would be lost without a word.
void CheckStub(const PeImage& pe, const std::vector<Resource>& resources);

// Raises PackError unless the resources are those of this bootstrapper: a
// version block naming it, and the string table of its error report.
void CheckBootstrapperResources(const std::vector<Resource>& resources);

// The icon group that --icon replaces.
inline constexpr std::string_view kIconGroup = "MAINICON";

// The resource that carries payload entry index (0-based): "FILE"/"TEST<n>".
ResourceKey PayloadName(std::size_t index);

}  // namespace merlavox_pack
