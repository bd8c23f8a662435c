// An .ico file turned into the resources that carry an icon: one RT_ICON
// per image and the RT_GROUP_ICON that lists them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tools/pack/resource_tree.h"

namespace merlavox_pack {

// Replaces the images of the icon group named group_name (its RT_GROUP_ICON
// and the RT_ICON entries it lists) by those of the .ico file, keeping the
// group's language. Raises PackError for a damaged .ico file or when the
// resources hold no such group.
// Raises PackError for an .ico file that could not be used, saying why.
void CheckIconFile(std::span<const std::uint8_t> ico);

void ReplaceIconGroup(std::vector<Resource>& resources, std::string_view group_name,
                      std::span<const std::uint8_t> ico);

}  // namespace merlavox_pack
