// The resources of a PE file as a flat list of (type, name, language, data),
// read from a resource section and written into a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pack/pe_image.h"

namespace merlavox_pack {

inline constexpr std::uint16_t kRtIcon = 3;
inline constexpr std::uint16_t kRtString = 6;
inline constexpr std::uint16_t kRtGroupIcon = 14;
inline constexpr std::uint16_t kRtVersion = 16;

// A resource type or name: a string or a 16-bit number.
struct ResourceKey {
  bool named = false;
  std::uint16_t id = 0;
  std::u16string name;

  static ResourceKey Id(std::uint16_t id) { return {false, id, {}}; }
  static ResourceKey Name(std::string_view ascii) {
    return {true, 0, std::u16string(ascii.begin(), ascii.end())};
  }
  bool operator==(const ResourceKey&) const = default;
  // Names equal whatever their case, as the loader looks them up.
  bool Matches(const ResourceKey& other) const;
};

// The order of a resource directory's entries: names first, compared as
// upper-case UTF-16 units, then numbers ascending.
bool KeyLess(const ResourceKey& a, const ResourceKey& b);

struct Resource {
  ResourceKey type;
  ResourceKey name;
  std::uint16_t language = 0;
  std::uint32_t codepage = 0;
  std::vector<std::uint8_t> data;
};

// The resources of the image, in directory order; none when it has no
// resource directory. Raises PackError for a directory that points outside
// the file or is malformed.
std::vector<Resource> ReadResources(const PeImage& pe);

// A resource section for the given resources placed at section_rva. The
// same resources give the same bytes: sorted, no time stamp.
std::vector<std::uint8_t> BuildResourceSection(std::vector<Resource> resources,
                                               std::uint32_t section_rva);

}  // namespace merlavox_pack
