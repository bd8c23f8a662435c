/*
 * Turns a PE file's leading bytes into a PeImage, checking every offset it follows against what is
 * held before trusting it. ReadPeImage hands over the whole file, while ReadPeHeaders first reads
 * a growing prefix through RandomAccessBytes; both end in the same ReadHeaders, so the checks
 * match. ReadHeaders needs file_size set beforehand, because each section's raw data is checked
 * against the real file length, not against the bytes held. FileOffset then maps addresses through
 * the sections that ReadHeaders collected.
 */
#include "tools/pack/pe_image.h"

#include <algorithm>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;

// Subtracting one clears the lowest set bit, so only a single set bit leaves zero: 512 & 511 is 0,
// 768 & 767 is 512. Zero is excluded by name, since 0 & anything is also 0.
bool IsPowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Reads the headers from pe.bytes; the sections' raw data are checked
// against pe.file_size, which may reach past the bytes held.
void ReadHeaders(PeImage& pe) {
  const std::span<const std::uint8_t> file(pe.bytes);
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') {
    throw PackError("not a PE file: no MZ header");
  }
  // Testing pe_offset > size first keeps size - pe_offset from wrapping; the 4 + 20 bytes are the
  // signature and the COFF header, which are read next.
  const std::uint32_t pe_offset = Load32(file, 60, "the MZ header");
  if (pe_offset > file.size() || file.size() - pe_offset < 4 + 20 ||
      Load32(file, pe_offset, "the PE signature") != 0x00004550) {
    throw PackError("not a PE file: no PE signature where the MZ header points");
  }
  pe.coff_offset = pe_offset + 4;
  const std::uint16_t section_count = Load16(file, pe.coff_offset + 2, "the COFF header");
  const std::uint16_t optional_size = Load16(file, pe.coff_offset + 16, "the COFF header");
  pe.optional_offset = pe.coff_offset + 20;
  RequireRange(file, pe.optional_offset, optional_size, "the optional header (truncated PE)");
  const std::uint16_t magic = Load16(file, pe.optional_offset, "the optional header");
  if (magic != kPe32Magic && magic != kPe32PlusMagic) {
    throw PackError("not a PE32 or PE32+ file: optional header magic " + Hex(magic));
  }
  pe.pe32_plus = magic == kPe32PlusMagic;
  // PE32+ has no BaseOfData and widens some fields, so its fixed part is longer; the directory
  // count is that part's last four bytes, read below.
  const std::size_t fixed_size = pe.pe32_plus ? 112 : 96;
  if (optional_size < fixed_size) throw PackError("the optional header is too short");
  pe.section_alignment = Load32(file, pe.optional_offset + 32, "the optional header");
  pe.file_alignment = Load32(file, pe.optional_offset + 36, "the optional header");
  pe.size_of_image = Load32(file, pe.optional_offset + 56, "the optional header");
  pe.size_of_headers = Load32(file, pe.optional_offset + 60, "the optional header");
  // The 512 floor and the rule that sections align at least as coarsely as the file keep AlignUp
  // on these values meaningful for the writer.
  if (!IsPowerOfTwo(pe.file_alignment) || !IsPowerOfTwo(pe.section_alignment) ||
      pe.file_alignment < 512 || pe.file_alignment > 0x10000 ||
      pe.section_alignment < pe.file_alignment) {
    throw PackError("unusable alignments: file " + Hex(pe.file_alignment) + ", section " +
                    Hex(pe.section_alignment));
  }
  const std::uint32_t directory_count =
      Load32(file, pe.optional_offset + fixed_size - 4, "the optional header");
  // Each directory takes 8 bytes. A PE32 optional header of 224 bytes leaves 128 past its fixed
  // 96, so at most 16 entries. Dividing the room rather than multiplying the count keeps a huge
  // count from overflowing.
  if (directory_count > (optional_size - fixed_size) / 8) {
    throw PackError("the data directories reach past the optional header");
  }
  for (std::uint32_t i = 0; i < directory_count; ++i) {
    const std::size_t at = pe.optional_offset + fixed_size + 8 * i;
    pe.directories.push_back(
        {Load32(file, at, "the data directories"), Load32(file, at + 4, "the data directories")});
  }

  pe.section_table_offset = pe.optional_offset + optional_size;
  RequireRange(file, pe.section_table_offset, kSectionHeaderSize * section_count,
               "the section table (truncated PE)");
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::size_t at = pe.section_table_offset + kSectionHeaderSize * i;
    SectionHeader s;
    // The name stops at its first NUL, but an 8-character name has none, so the loop is also
    // capped at 8.
    for (std::size_t c = 0; c < 8 && file[at + c] != 0; ++c)
      s.name += static_cast<char>(file[at + c]);
    s.virtual_size = Load32(file, at + 8, "the section table");
    s.virtual_address = Load32(file, at + 12, "the section table");
    s.raw_size = Load32(file, at + 16, "the section table");
    s.raw_offset = Load32(file, at + 20, "the section table");
    s.characteristics = Load32(file, at + 36, "the section table");
    // A section with no raw data has no file range to check. Written as a subtraction, the test
    // cannot overflow, and it uses file_size so a header-only read still finds a truncated file.
    if (s.raw_size != 0 &&
        (s.raw_offset > pe.file_size || s.raw_size > pe.file_size - s.raw_offset)) {
      throw PackError("truncated PE: section " + s.name + " needs bytes up to " +
                      std::to_string(std::uint64_t{s.raw_offset} + s.raw_size) + ", the file has " +
                      std::to_string(pe.file_size));
    }
    // Widened to 64 bits so an end past 4 GiB cannot wrap round to a small address.
    if (std::uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size) > 0xFFFFFFFFu) {
      throw PackError("section " + s.name + " reaches past the 4 GiB address space");
    }
    pe.sections.push_back(std::move(s));
  }
}

}  // namespace

// Returns the first section whose mapped raw bytes hold the whole range. With virtual_size 0x1200
// and raw_size 0x1400, only 0x1200 bytes count; a zero virtual size falls back to the raw size.
std::optional<std::size_t> PeImage::FileOffset(std::uint32_t rva, std::uint32_t size) const {
  for (const SectionHeader& s : sections) {
    if (rva < s.virtual_address) continue;
    const std::uint64_t into = rva - s.virtual_address;
    // Raw data past the virtual size is alignment padding that the loader
    // does not map; bytes past the raw size are zeros that the file lacks.
    const std::uint64_t mapped =
        s.virtual_size != 0 ? std::min(s.virtual_size, s.raw_size) : s.raw_size;
    if (into + size <= mapped) return s.raw_offset + into;
  }
  return std::nullopt;
}

PeImage ReadPeImage(std::vector<std::uint8_t> bytes) {
  PeImage pe;
  pe.bytes = std::move(bytes);
  pe.file_size = pe.bytes.size();
  ReadHeaders(pe);
  return pe;
}

PeImage ReadPeHeaders(const RandomAccessBytes& file) {
  // How far the headers reach is learnt as they are read: the MZ header
  // points at the PE header, which gives the sizes of the optional header
  // and the section table. Real headers take a few kilobytes; a file that
  // claims more is read no further than this and found truncated.
  constexpr std::uint64_t kMaxHeaders = 1 << 20;
  // file_size is taken from the source before any read, so ReadHeaders checks sections against the
  // full length.
  PeImage pe;
  pe.file_size = file.Size();
  const auto read_head = [&](std::uint64_t size) {
    // Each call rereads from offset 0, clamped to the file and to kMaxHeaders; a shorter file
    // simply yields fewer bytes.
    pe.bytes.resize(static_cast<std::size_t>(std::min({size, pe.file_size, kMaxHeaders})));
    file.Read(0, pe.bytes);
  };
  read_head(64);
  // If the file is under 64 bytes, reading goes no further and ReadHeaders reports the missing MZ
  // header.
  if (pe.bytes.size() == 64) {
    const std::uint64_t coff = std::uint64_t{Load32(pe.bytes, 60, "the MZ header")} + 4;
    read_head(coff + 20);
    if (pe.bytes.size() == coff + 20) {
      const std::uint64_t optional_size = Load16(pe.bytes, coff + 16, "the COFF header");
      const std::uint64_t section_count = Load16(pe.bytes, coff + 2, "the COFF header");
      // The headers end with the section table: for a COFF header at 0x84, a 224-byte optional
      // header and 5 sections, that is 132 + 20 + 224 + 200 = 576 bytes.
      read_head(coff + 20 + optional_size + kSectionHeaderSize * section_count);
    }
  }
  // Every value used to size the reads above is checked again here, against the bytes actually
  // held.
  ReadHeaders(pe);
  return pe;
}

}  // namespace merlavox_pack
