#include "tools/pack/pe_writer.h"

#include <algorithm>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::uint32_t kInitializedDataReadable = 0x40000040;  // CNT_INITIALIZED_DATA | MEM_READ
constexpr char kSectionName[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};

}  // namespace

std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksum_offset) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    std::uint32_t word = file[i];
    if (i + 1 < file.size()) word |= static_cast<std::uint32_t>(file[i + 1]) << 8;
    if (i >= checksum_offset && i < checksum_offset + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file.size());
}

std::vector<std::uint8_t> WriteWithResources(const PeImage& pe,
                                             const std::vector<Resource>& resources) {
  std::vector<std::uint8_t> out = pe.bytes;

  if (pe.directories.size() <= kResourceDirectory) {
    throw PackError("the optional header has no resource directory entry");
  }

  // The new header goes after the last one; it must not reach into the
  // first section's raw data or past the headers' size.
  const std::size_t header_at = pe.section_table_offset + kSectionHeaderSize * pe.sections.size();
  std::uint64_t first_raw = pe.size_of_headers;
  for (const SectionHeader& s : pe.sections) {
    if (s.raw_size != 0) first_raw = std::min<std::uint64_t>(first_raw, s.raw_offset);
  }
  if (header_at + kSectionHeaderSize > first_raw) {
    throw PackError("the stub's headers leave no room for one more section header");
  }
  if (pe.sections.size() >= 96) throw PackError("the stub has too many sections");

  std::uint64_t image_end = pe.size_of_headers;
  for (const SectionHeader& s : pe.sections) {
    image_end = std::max<std::uint64_t>(
        image_end, std::uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size));
  }
  const std::uint64_t rva = AlignUp(image_end, pe.section_alignment);
  if (rva >= kMaxImageSize) throw PackError("the stub's image is too large");
  std::uint64_t data_size = 0;
  for (const Resource& r : resources) data_size += r.data.size();
  // Checked before the section is laid out, so that a payload too large
  // for any image is never copied again.
  if (rva + data_size >= kMaxImageSize) {
    throw PackError("the resources (" + std::to_string(data_size) +
                    " bytes) would make the image 2 GiB or larger");
  }
  const std::vector<std::uint8_t> section =
      BuildResourceSection(resources, static_cast<std::uint32_t>(rva));
  const std::uint64_t raw_size = AlignUp(section.size(), pe.file_alignment);
  const std::uint64_t image_size = AlignUp(rva + section.size(), pe.section_alignment);
  if (image_size > kMaxImageSize) throw PackError("the image would be 2 GiB or larger");
  const std::uint64_t raw_offset = AlignUp(out.size(), pe.file_alignment);
  if (raw_offset + raw_size > 0xFFFFFFFFu) throw PackError("the file would be 4 GiB or larger");

  std::copy(std::begin(kSectionName), std::end(kSectionName), out.begin() + header_at);
  Store32(out, header_at + 8, static_cast<std::uint32_t>(section.size()));
  Store32(out, header_at + 12, static_cast<std::uint32_t>(rva));
  Store32(out, header_at + 16, static_cast<std::uint32_t>(raw_size));
  Store32(out, header_at + 20, static_cast<std::uint32_t>(raw_offset));
  for (std::size_t at = header_at + 24; at < header_at + 36; at += 4) Store32(out, at, 0);
  Store32(out, header_at + 36, kInitializedDataReadable);
  Store16(out, pe.coff_offset + 2, static_cast<std::uint16_t>(pe.sections.size() + 1));

  const std::size_t initialized_at = pe.optional_offset + 8;
  const std::uint64_t initialized = Load32(out, initialized_at, "the optional header") + raw_size;
  Store32(out, initialized_at,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(initialized, 0xFFFFFFFFu)));
  Store32(out, pe.optional_offset + 56, static_cast<std::uint32_t>(image_size));
  Store32(out, pe.DirectoryOffset(kResourceDirectory), static_cast<std::uint32_t>(rva));
  Store32(out, pe.DirectoryOffset(kResourceDirectory) + 4,
          static_cast<std::uint32_t>(section.size()));

  out.resize(raw_offset, 0);
  out.insert(out.end(), section.begin(), section.end());
  out.resize(raw_offset + raw_size, 0);
  Store32(out, pe.ChecksumOffset(), PeChecksum(out, pe.ChecksumOffset()));
  return out;
}

}  // namespace merlavox_pack
