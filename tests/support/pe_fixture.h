// Small PE files made in the tests: a .text section of known bytes and a
// resource section with the resources a bootstrapper stub carries, so the
// packer can be checked without a cross build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/le_bytes.h"
#include "tools/pack/resource_tree.h"
#include "tools/pack/version_info.h"

namespace pe_fixture {

using merlavox_pack::Resource;
using merlavox_pack::ResourceKey;

// Headers take the first file-aligned block, .text sits at the first section-aligned address and
// resources at the next, so .text must fit in one section page, which kTextSize does.
inline constexpr std::uint32_t kFileAlignment = 0x200;
inline constexpr std::uint32_t kSectionAlignment = 0x1000;
inline constexpr std::uint32_t kTextRva = 0x1000;
inline constexpr std::uint32_t kResourceRva = 0x2000;
inline constexpr std::size_t kPeOffset = 0x40;
inline constexpr std::uint16_t kRtManifest = 24;

// Each character goes through Append16 and a zero unit is added, so u"ab" yields six bytes.
inline std::vector<std::uint8_t> Utf16z(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) merlavox_pack::Append16(out, c);
  merlavox_pack::Append16(out, 0);
  return out;
}

inline merlavox_pack::VersionNode TextNode(std::u16string key, std::u16string_view text) {
  return {std::move(key), 1, static_cast<std::uint16_t>(text.size() + 1), Utf16z(text), {}};
}

inline std::vector<std::uint8_t> VersionBlock(std::u16string_view internal_name) {
  // The 52-byte fixed block holds a signature, a structure version, then the file and product
  // versions as high and low words; the remaining fields stay zero.
  std::vector<std::uint8_t> fixed(52);
  merlavox_pack::Store32(fixed, 0, 0xFEEF04BD);
  merlavox_pack::Store32(fixed, 4, 0x00010000);
  merlavox_pack::Store32(fixed, 8, 0x00010000);  // 1.0.0.13
  merlavox_pack::Store32(fixed, 12, 13);
  merlavox_pack::Store32(fixed, 16, 0x00010000);
  merlavox_pack::Store32(fixed, 20, 13);
  // The string table nests under StringFileInfo and the translation value under VarFileInfo, both
  // children of the root that WriteVersionBlock serializes into one block.
  merlavox_pack::VersionNode table{u"040704E4", 1, 0, {}, {}};
  table.children = {TextNode(u"FileDescription", u"Setup - Installationsvorbereitung"),
                    TextNode(u"FileVersion", u"1.0.0.13"),
                    TextNode(u"InternalName", internal_name)};
  merlavox_pack::VersionNode strings{u"StringFileInfo", 1, 0, {}, {table}};
  merlavox_pack::VersionNode translation{u"Translation", 0, 4, {0x07, 0x04, 0xE4, 0x04}, {}};
  merlavox_pack::VersionNode vars{u"VarFileInfo", 1, 0, {}, {translation}};
  merlavox_pack::VersionNode root{u"VS_VERSION_INFO", 0, 52, fixed, {strings, vars}};
  return merlavox_pack::WriteVersionBlock(root);
}

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// What the stub built from the resource script carries: the icon, its
// group, the version block, the report's string table and a manifest.
inline std::vector<Resource> StubResources(std::u16string_view internal_name = u"Setup_Merlavox") {
  std::vector<std::uint8_t> group = {0,  0,  1,  0, 1, 0,  // one image
                                     32, 32, 16, 0, 1, 0, 4, 0, 8, 0, 0, 0, 1, 0};
  return {
      {ResourceKey::Id(merlavox_pack::kRtIcon), ResourceKey::Id(1), 1031, 0, Bytes("icon image")},
      {ResourceKey::Id(merlavox_pack::kRtGroupIcon), ResourceKey::Name("MAINICON"), 1031, 0, group},
      {ResourceKey::Id(merlavox_pack::kRtVersion), ResourceKey::Id(1), 1031, 0,
       VersionBlock(internal_name)},
      {ResourceKey::Id(merlavox_pack::kRtString), ResourceKey::Id(4094), 1031, 0,
       Bytes("the report's strings")},
      {ResourceKey::Id(kRtManifest), ResourceKey::Id(1), 1033, 0, Bytes("<assembly/>")},
  };
}

inline constexpr std::size_t kTextSize = 0x400;

// Each .text byte depends only on its index, so tests can check a packed section against it; index
// 37 gives 262, which wraps to 6.
inline std::uint8_t TextByte(std::size_t i) {
  return static_cast<std::uint8_t>(i * 7 + 3);
}

// A PE32 (or PE32+) file with .text and a resource section holding
// resources; resources empty gives a program without any.
inline std::vector<std::uint8_t> MakePe(bool pe32_plus, const std::vector<Resource>& resources) {
  using merlavox_pack::Store16;
  using merlavox_pack::Store32;
  // An empty resource list builds no section at all, and that choice drives the section count,
  // image size and resource directory below.
  const std::vector<std::uint8_t> rsrc =
      resources.empty() ? std::vector<std::uint8_t>{}
                        : merlavox_pack::BuildResourceSection(resources, kResourceRva);
  // Sizes of the PE32 and PE32+ optional headers including the 16 data directories declared below.
  const std::uint16_t optional_size = pe32_plus ? 240 : 224;
  const std::uint16_t sections = rsrc.empty() ? 1 : 2;
  // The headers fill the first 0x200 bytes, which is also stored as the headers size, so .text raw
  // data begins at offset 0x200.
  std::vector<std::uint8_t> file(kFileAlignment);
  file[0] = 'M';
  file[1] = 'Z';
  Store32(file, 60, kPeOffset);
  Store32(file, kPeOffset, 0x00004550);
  const std::size_t coff = kPeOffset + 4;
  Store16(file, coff, pe32_plus ? 0x8664 : 0x14C);
  Store16(file, coff + 2, sections);
  Store16(file, coff + 16, optional_size);
  Store16(file, coff + 18, pe32_plus ? 0x22 : 0x102);
  const std::size_t opt = coff + 20;
  Store16(file, opt, pe32_plus ? 0x20B : 0x10B);
  // The initialized-data size is the resource section rounded up to the file alignment, zero when
  // there are no resources.
  Store32(file, opt + 8,
          static_cast<std::uint32_t>(merlavox_pack::AlignUp(rsrc.size(), kFileAlignment)));
  Store32(file, opt + 32, kSectionAlignment);
  Store32(file, opt + 36, kFileAlignment);
  // The image size runs to the end of the last section, rounded to the section alignment: without
  // resources 0x1000 + 0x400 = 0x1400 becomes 0x2000; a 0x300-byte resource section gives 0x2300,
  // which becomes 0x3000.
  const std::uint32_t image_end =
      rsrc.empty() ? kTextRva + kTextSize : kResourceRva + static_cast<std::uint32_t>(rsrc.size());
  Store32(file, opt + 56,
          static_cast<std::uint32_t>(merlavox_pack::AlignUp(image_end, kSectionAlignment)));
  Store32(file, opt + 60, kFileAlignment);
  Store16(file, opt + 68, 2);  // GUI
  // The optional header's fixed part before the data directories is 96 bytes for PE32 and 112 for
  // PE32+; the word just before it holds the directory count, and the resource directory is entry
  // 2, 16 bytes in.
  const std::size_t fixed = pe32_plus ? 112 : 96;
  Store32(file, opt + fixed - 4, 16);
  if (!rsrc.empty()) {
    Store32(file, opt + fixed + 16, kResourceRva);
    Store32(file, opt + fixed + 20, static_cast<std::uint32_t>(rsrc.size()));
  }
  // The section table follows the optional header, 40 bytes per entry: at 0x138 for PE32 and 0x148
  // for PE32+, both leaving room for two entries below 0x200.
  const std::size_t table = opt + optional_size;
  const auto section = [&](std::size_t index, const char* name, std::uint32_t size,
                           std::uint32_t rva, std::uint32_t raw, std::uint32_t flags) {
    const std::size_t at = table + 40 * index;
    for (std::size_t c = 0; name[c]; ++c) file[at + c] = static_cast<std::uint8_t>(name[c]);
    Store32(file, at + 8, size);
    Store32(file, at + 12, rva);
    // The raw size is the virtual size rounded up to the file alignment, so 0x400 stays 0x400.
    Store32(file, at + 16,
            static_cast<std::uint32_t>(merlavox_pack::AlignUp(size, kFileAlignment)));
    Store32(file, at + 20, raw);
    Store32(file, at + 36, flags);
  };
  section(0, ".text", kTextSize, kTextRva, kFileAlignment, 0x60000020);
  for (std::size_t i = 0; i < kTextSize; ++i) file.push_back(TextByte(i));
  if (!rsrc.empty()) {
    // .rsrc raw data starts right after .text, at 0x200 + 0x400 = 0x600, and PadTo then fills the
    // file out to the file alignment.
    section(1, ".rsrc", static_cast<std::uint32_t>(rsrc.size()), kResourceRva,
            static_cast<std::uint32_t>(file.size()), 0x40000040);
    file.insert(file.end(), rsrc.begin(), rsrc.end());
    merlavox_pack::PadTo(file, kFileAlignment);
  }
  return file;
}

}  // namespace pe_fixture
