// Little-endian fields in byte buffers. Every read is checked against the
// buffer: a structure that claims to reach past its end is a PackError,
// never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/pack/pack_error.h"

namespace merlavox_pack {

inline void RequireRange(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size,
                         const char* what) {
  if (at > bytes.size() || size > bytes.size() - at) {
    throw PackError(std::string("the file ends inside ") + what);
  }
}

inline std::uint16_t Load16(std::span<const std::uint8_t> bytes, std::size_t at, const char* what) {
  RequireRange(bytes, at, 2, what);
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t Load32(std::span<const std::uint8_t> bytes, std::size_t at, const char* what) {
  RequireRange(bytes, at, 4, what);
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Stores go into buffers this tool lays out itself; one out of range is a
// fault of that layout, not of the input.
inline void RequireStore(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
  if (at > bytes.size() || size > bytes.size() - at) {
    throw std::out_of_range("store past the end of a laid-out buffer");
  }
}

inline void Store16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  RequireStore(bytes, at, 2);
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void Store32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  RequireStore(bytes, at, 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void Append16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void PadTo(std::vector<std::uint8_t>& bytes, std::size_t alignment) {
  bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, 0);
}

// "0x" and the value's hexadecimal digits, for messages about offsets and
// fields.
inline std::string Hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value);
  return "0x" + text;
}

constexpr std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace merlavox_pack
