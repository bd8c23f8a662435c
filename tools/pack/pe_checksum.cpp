#include "tools/pack/pe_checksum.h"

#include <algorithm>
#include <array>

namespace merlavox_pack {
namespace {

// 2^16 is 1 modulo 0xFFFF: a 32-bit little-endian word adds what its two
// 16-bit halves add.
static_assert((std::uint64_t{1} << 16) % 0xFFFF == 1);

std::uint64_t Fold(std::uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

void PeChecksumSum::Add(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // A byte at an odd offset is the high half of its word.
  if (length_ % 2 != 0 && !bytes.empty()) {
    sum_ += std::uint64_t{bytes[0]} << 8;
    i = 1;
  }
  // Folded every 2^30 words, far before 64 bits could overflow.
  constexpr std::size_t kFoldEvery = std::size_t{1} << 30;
  std::size_t words = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    sum_ += static_cast<std::uint64_t>(bytes[i] | bytes[i + 1] << 8) |
            static_cast<std::uint64_t>(bytes[i + 2] | bytes[i + 3] << 8) << 16;
    if (++words == kFoldEvery) {
      sum_ = Fold(sum_);
      words = 0;
    }
  }
  for (; i < bytes.size(); ++i) {
    // Offsets from here are even for i with the parity of the start.
    const bool high = (length_ + i) % 2 != 0;
    sum_ += std::uint64_t{bytes[i]} << (high ? 8 : 0);
  }
  sum_ = Fold(sum_);
  length_ += bytes.size();
}

std::uint32_t PeChecksumSum::Result() const {
  return static_cast<std::uint32_t>(Fold(sum_) + length_);
}

std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksum_offset) {
  PeChecksumSum sum;
  const std::size_t field = std::min(checksum_offset, file.size());
  const std::size_t after = std::min(field + 4, file.size());
  sum.Add(file.first(field));
  const std::array<std::uint8_t, 4> zeros{};
  sum.Add(std::span(zeros).first(after - field));
  sum.Add(file.subspan(after));
  return sum.Result();
}

}  // namespace merlavox_pack
