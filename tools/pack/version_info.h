// The version block (VS_VERSION_INFO) as a tree of keyed nodes, so that its
// version numbers can be replaced and the block written back with every
// length recomputed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merlavox_pack {

struct VersionNode {
  std::u16string key;
  std::uint16_t type = 0;          // 1: the value is text, 0: binary
  std::uint16_t value_length = 0;  // as stored: characters for text, bytes for binary
  std::vector<std::uint8_t> value;
  std::vector<VersionNode> children;
};

using VersionNumber = std::array<std::uint16_t, 4>;

// Raises PackError for a block that does not parse.
VersionNode ReadVersionBlock(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> WriteVersionBlock(const VersionNode& root);

// The text of a string of the block's StringFileInfo ("InternalName", ...).
std::optional<std::u16string> FindVersionString(const VersionNode& root, std::u16string_view key);

// Sets the fixed file and product versions and the "FileVersion" and
// "ProductVersion" strings where the block has them.
void SetVersion(VersionNode& root, const VersionNumber& version);

// Sets the string key to text in every string table of the block, adding
// it where a table lacks it. Raises PackError when the block has no table.
void SetVersionString(VersionNode& root, std::u16string_view key, std::u16string_view text);

// "KEY=VALUE", both UTF-8, the key not empty; nullopt otherwise (no '=',
// an empty key, text that is no UTF-8).
std::optional<std::pair<std::u16string, std::u16string>> ParseVersionString(std::string_view text);

// "A.B.C.D" with each part 0..65535; nullopt otherwise.
std::optional<VersionNumber> ParseVersionNumber(std::string_view text);

}  // namespace merlavox_pack
