/*
 * Turns the images of an .ico file into one RT_ICON resource each and an RT_GROUP_ICON that lists
 * them, in place of a named group already among the resources. ReadIconFile checks the file's
 * directory and returns spans into the file. ReplaceIconGroup removes the old group and the icons
 * it numbered, gives each new image the lowest free icon number and copies its bytes into a new
 * resource.
 */
#include "tools/pack/icon_group.h"

#include <algorithm>
#include <set>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::size_t kIconDirSize = 6;
// Both directories share the first 12 bytes of an entry (size, colours,
// planes, bit count, bytes); the file then gives the image's offset, the
// group the RT_ICON's number.
constexpr std::size_t kSharedEntrySize = 12;
constexpr std::size_t kFileEntrySize = 16;
constexpr std::size_t kGroupEntrySize = 14;

struct IconImage {
  std::span<const std::uint8_t> entry;  // the shared 12 bytes
  std::span<const std::uint8_t> data;
};

std::vector<IconImage> ReadIconFile(std::span<const std::uint8_t> ico) {
  const char* what = "the icon directory";
  if (ico.size() < kIconDirSize || Load16(ico, 0, what) != 0 || Load16(ico, 2, what) != 1) {
    throw PackError("not an .ico file: it does not begin with an icon directory");
  }
  const std::uint16_t count = Load16(ico, 4, what);
  if (count == 0) throw PackError("the .ico file holds no image");
  std::vector<IconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries follow the 6-byte header at 16 bytes each, so the third starts at 6 + 32 = 38.
    const std::size_t at = kIconDirSize + kFileEntrySize * i;
    RequireRange(ico, at, kFileEntrySize, what);
    const std::uint32_t size = Load32(ico, at + 8, what);
    const std::uint32_t offset = Load32(ico, at + 12, what);
    // Size and offset come from the file itself, so an entry pointing outside it is refused here
    // rather than sliced.
    RequireRange(ico, offset, size, "an image that its directory lists");
    images.push_back({ico.subspan(at, kSharedEntrySize), ico.subspan(offset, size)});
  }
  return images;
}

}  // namespace

void CheckIconFile(std::span<const std::uint8_t> ico) {
  ReadIconFile(ico);
}

void ReplaceIconGroup(std::vector<Resource>& resources, std::string_view group_name,
                      std::span<const std::uint8_t> ico) {
  const std::vector<IconImage> images = ReadIconFile(ico);
  const ResourceKey group_key = ResourceKey::Name(group_name);
  const auto group = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) {
    return r.type == ResourceKey::Id(kRtGroupIcon) && r.name.Matches(group_key);
  });
  if (group == resources.end()) {
    throw PackError("the stub has no icon group " + std::string(group_name) + " to replace");
  }
  const std::uint16_t language = group->language;

  // The old group's images go; their numbers are free again.
  std::set<std::uint16_t> old_ids;
  const std::span<const std::uint8_t> old(group->data);
  // A group entry keeps the icon's number at byte 12 of its 14, so the second number sits at 6 +
  // 14 + 12 = 32.
  const std::uint16_t old_count = old.size() >= kIconDirSize ? Load16(old, 4, "the icon group") : 0;
  for (std::size_t i = 0; i < old_count; ++i) {
    old_ids.insert(Load16(old, kIconDirSize + kGroupEntrySize * i + 12, "the icon group"));
  }
  // The copy is taken before erase_if drops the group itself; it keeps the name, language and
  // other fields while its data is rebuilt below.
  Resource new_group = *group;
  std::erase_if(resources, [&](const Resource& r) {
    return (r.type == ResourceKey::Id(kRtIcon) && !r.name.named && old_ids.count(r.name.id)) ||
           (r.type == ResourceKey::Id(kRtGroupIcon) && r.name.Matches(group_key));
  });
  std::set<std::uint16_t> used;
  for (const Resource& r : resources) {
    if (r.type == ResourceKey::Id(kRtIcon) && !r.name.named) used.insert(r.name.id);
  }

  new_group.data.clear();
  Append16(new_group.data, 0);
  Append16(new_group.data, 1);
  Append16(new_group.data, static_cast<std::uint16_t>(images.size()));
  // Numbers are taken lowest free first, from 1: with 1, 2 and 4 taken, three images get 3, 5 and
  // 6.
  std::uint16_t next = 1;
  for (const IconImage& image : images) {
    while (used.count(next)) ++next;
    // Past 65535 the counter wraps to 0, which is taken to mean that no number is left.
    if (next == 0) throw PackError("no free icon numbers are left");
    used.insert(next);
    // Each group entry is the file entry's 12 shared bytes, with the icon's 2-byte number in place
    // of the 4-byte offset.
    new_group.data.insert(new_group.data.end(), image.entry.begin(), image.entry.end());
    Append16(new_group.data, next);
    resources.push_back({ResourceKey::Id(kRtIcon),
                         ResourceKey::Id(next),
                         language,
                         0,
                         {image.data.begin(), image.data.end()}});
  }
  resources.push_back(std::move(new_group));
}

}  // namespace merlavox_pack
