// A PE32 or PE32+ file as the packer reads it: the headers it rewrites and
// the section table it maps addresses through. Reading checks every offset
// against the file, so what comes out can be followed without further
// bounds doubts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/pack/byte_io.h"

namespace merlavox_pack {

inline constexpr unsigned kResourceDirectory = 2;
inline constexpr unsigned kCertificateDirectory = 4;
inline constexpr std::size_t kSectionHeaderSize = 40;

struct SectionHeader {
  std::string name;  // up to 8 characters
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

struct DataDirectory {
  std::uint32_t address = 0;  // an RVA, except for the certificate table: a file offset
  std::uint32_t size = 0;
};

struct PeImage {
  std::vector<std::uint8_t> bytes;  // the file, or with ReadPeHeaders its headers alone
  std::uint64_t file_size = 0;
  bool pe32_plus = false;
  std::size_t coff_offset = 0;      // the COFF file header, after "PE\0\0"
  std::size_t optional_offset = 0;  // the optional header
  std::size_t section_table_offset = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t size_of_image = 0;
  std::vector<DataDirectory> directories;
  std::vector<SectionHeader> sections;

  std::size_t ChecksumOffset() const { return optional_offset + 64; }
  std::size_t DirectoryOffset(unsigned index) const {
    return optional_offset + (pe32_plus ? 112 : 96) + 8 * std::size_t{index};
  }
  DataDirectory Directory(unsigned index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }
  // The file offset of size bytes at rva, when all of them lie in one
  // section's raw data.
  std::optional<std::size_t> FileOffset(std::uint32_t rva, std::uint32_t size) const;
};

// Raises PackError for anything that is not a well-formed PE file.
PeImage ReadPeImage(std::vector<std::uint8_t> bytes);

// The same for a file read no further than its headers: a signed
// installer of a gigabyte is checked without holding it.
PeImage ReadPeHeaders(const RandomAccessBytes& file);

}  // namespace merlavox_pack
