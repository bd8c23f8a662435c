// The resources of a PE file as a flat list of (type, name, language, data),
// read from a resource section and written into a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pack/byte_io.h"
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

// Where one resource's data lie in a file.
struct ResourceLocation {
  ResourceKey type;
  ResourceKey name;
  std::uint16_t language = 0;
  std::uint32_t codepage = 0;
  std::uint64_t offset = 0;  // in the file
  std::uint32_t size = 0;
};

// The resources of the image, in directory order, read from file, of which
// pe holds the headers; none when it has no resource directory. Reads the
// directory alone, not the data. Raises PackError for a directory that
// points outside the file or is malformed.
std::vector<ResourceLocation> LocateResources(const PeImage& pe, const RandomAccessBytes& file);

// The same with their data, from an image held whole.
std::vector<Resource> ReadResources(const PeImage& pe);

// One resource of a section to be written: its size is known before its
// data are read, so that the section is laid out, and refused when too
// large, before any of them.
struct SectionEntry {
  ResourceKey type;
  ResourceKey name;
  std::uint16_t language = 0;
  std::uint32_t codepage = 0;
  std::uint64_t size = 0;
  // Read when the section is written; none while it is only laid out.
  std::shared_ptr<const RandomAccessBytes> data;
};

// The entry for a resource held in memory, which it takes over.
SectionEntry EntryFor(Resource resource);

// Where everything goes in a resource section: the directory first, then
// each resource's data, 8-byte aligned, in the directory's order. The same
// entries give the same bytes: sorted, no time stamp.
struct SectionLayout {
  std::vector<std::uint8_t> directory;  // the tables, data entries and names, padded
  std::vector<std::size_t> order;       // the entries, by index, as their data follow
  std::vector<std::uint64_t> offsets;   // each entry's data in the section, by index
  std::uint64_t size = 0;               // the directory and every entry's data, padded
};

// Raises PackError when the data would not fit the 4 GiB address space
// from section_rva on.
SectionLayout LayOutResourceSection(const std::vector<SectionEntry>& entries,
                                    std::uint32_t section_rva);

// Writes the section: the directory, then the entries' data as laid out.
void WriteResourceSection(const std::vector<SectionEntry>& entries, const SectionLayout& layout,
                          ByteOutput& out);

// A resource section for the given resources placed at section_rva.
std::vector<std::uint8_t> BuildResourceSection(std::vector<Resource> resources,
                                               std::uint32_t section_rva);

}  // namespace merlavox_pack
