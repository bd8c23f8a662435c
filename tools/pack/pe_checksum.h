// The PE checksum, summed as the bytes go by: the packer writes its output
// once, front to back, and the signed copy is read back the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace merlavox_pack {

// The 16-bit one's-complement sum of the file's little-endian words, plus
// the file's length. Feed every byte in order, the checksum field as 0.
class PeChecksumSum {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  std::uint64_t length() const { return length_; }
  std::uint32_t Result() const;

 private:
  // End-around carries only ever fold the sum back modulo 0xFFFF, so words
  // may be summed in any width and folded once at the end; the sum stays
  // 0 only while every word is 0, as with a fold after each word.
  std::uint64_t sum_ = 0;
  std::uint64_t length_ = 0;
};

// The checksum of a whole file in memory, the field at checksum_offset
// taken as 0.
std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksum_offset);

}  // namespace merlavox_pack
