#include "tools/pack/resource_tree.h"

#include <algorithm>
#include <set>
#include <span>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::uint32_t kSubdirectoryBit = 0x80000000;
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::size_t kDataAlignment = 8;

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Walks a resource directory held in view, which starts at the directory's
// root and ends where its section's raw data ends.
class DirectoryReader {
 public:
  DirectoryReader(const PeImage& pe, std::span<const std::uint8_t> view) : pe_(pe), view_(view) {}

  void ReadTable(std::uint32_t offset, int level, Resource& path, std::vector<Resource>& out) {
    // A well-formed tree visits each table once; a loop or a shared table
    // would make the walk endless or the output huge.
    if (!visited_.insert(offset).second) {
      throw PackError("the resource directory refers to one table twice");
    }
    const std::uint16_t named = Load16(view_, offset + 12, "the resource directory");
    const std::uint16_t numbered = Load16(view_, offset + 14, "the resource directory");
    const std::size_t count = std::size_t{named} + numbered;
    RequireRange(view_, offset + kDirectoryHeaderSize, count * kDirectoryEntrySize,
                 "the resource directory");
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = offset + kDirectoryHeaderSize + i * kDirectoryEntrySize;
      const std::uint32_t name_field = Load32(view_, at, "the resource directory");
      const std::uint32_t target = Load32(view_, at + 4, "the resource directory");
      ResourceKey key = ReadKey(name_field);
      if (level == 0) {
        path.type = std::move(key);
      } else if (level == 1) {
        path.name = std::move(key);
      } else {
        if (key.named) throw PackError("a resource language is given as a name");
        path.language = key.id;
      }
      const bool is_table = (target & kSubdirectoryBit) != 0;
      if (level < 2) {
        if (!is_table) throw PackError("the resource directory is not three levels deep");
        ReadTable(target & ~kSubdirectoryBit, level + 1, path, out);
      } else {
        if (is_table) throw PackError("the resource directory is more than three levels deep");
        ReadData(target, path, out);
      }
    }
  }

 private:
  ResourceKey ReadKey(std::uint32_t field) {
    if (!(field & kSubdirectoryBit)) {
      if (field > 0xFFFF) throw PackError("a resource number is larger than 16 bits");
      return ResourceKey::Id(static_cast<std::uint16_t>(field));
    }
    const std::size_t at = field & ~kSubdirectoryBit;
    const std::uint16_t length = Load16(view_, at, "a resource name");
    RequireRange(view_, at + 2, std::size_t{length} * 2, "a resource name");
    ResourceKey key{true, 0, {}};
    for (std::size_t i = 0; i < length; ++i) {
      key.name += static_cast<char16_t>(Load16(view_, at + 2 + 2 * i, "a resource name"));
    }
    return key;
  }

  void ReadData(std::uint32_t offset, const Resource& path, std::vector<Resource>& out) {
    if (!visited_.insert(offset).second) {
      throw PackError("the resource directory refers to one data entry twice");
    }
    const std::uint32_t rva = Load32(view_, offset, "a resource data entry");
    const std::uint32_t size = Load32(view_, offset + 4, "a resource data entry");
    const auto at = pe_.FileOffset(rva, size);
    if (!at) throw PackError("a resource's data lies outside the file");
    Resource r{path.type,
               path.name,
               path.language,
               Load32(view_, offset + 8, "a resource data entry"),
               {}};
    r.data.assign(pe_.bytes.begin() + *at, pe_.bytes.begin() + *at + size);
    out.push_back(std::move(r));
  }

  const PeImage& pe_;
  std::span<const std::uint8_t> view_;
  std::set<std::uint32_t> visited_;
};

bool SameNode(const Resource& a, const Resource& b, int level) {
  if (!(a.type == b.type)) return false;
  return level < 1 || a.name == b.name;
}

// One directory table: its header and entries; the targets are filled in
// once the layout is known.
struct Table {
  std::vector<ResourceKey> keys;
  std::vector<std::uint32_t> targets;
  std::size_t offset = 0;
};

void AppendKeyName(std::vector<std::uint8_t>& strings, const ResourceKey& key) {
  Append16(strings, static_cast<std::uint16_t>(key.name.size()));
  for (char16_t c : key.name) Append16(strings, static_cast<std::uint16_t>(c));
}

}  // namespace

bool ResourceKey::Matches(const ResourceKey& other) const {
  if (named != other.named) return false;
  if (!named) return id == other.id;
  return std::equal(name.begin(), name.end(), other.name.begin(), other.name.end(),
                    [](char16_t a, char16_t b) { return Upper(a) == Upper(b); });
}

bool KeyLess(const ResourceKey& a, const ResourceKey& b) {
  if (a.named != b.named) return a.named;
  if (!a.named) return a.id < b.id;
  const auto upper_less = [](char16_t x, char16_t y) { return Upper(x) < Upper(y); };
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                   upper_less)) {
    return true;
  }
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
                                   upper_less)) {
    return false;
  }
  return a.name < b.name;  // only a stable tie-break between names that differ in case
}

std::vector<Resource> ReadResources(const PeImage& pe) {
  const DataDirectory directory = pe.Directory(kResourceDirectory);
  if (directory.address == 0 && directory.size == 0) return {};
  const auto root = pe.FileOffset(directory.address, std::max<std::uint32_t>(directory.size, 16));
  if (!root) throw PackError("the resource directory lies outside the file");
  // Offsets inside the tree are relative to its root and may reach anywhere
  // in the section's raw data after it.
  std::size_t end = *root;
  for (const SectionHeader& s : pe.sections) {
    if (s.raw_size != 0 && *root >= s.raw_offset && *root < s.raw_offset + s.raw_size) {
      end = s.raw_offset + std::size_t{s.raw_size};
    }
  }
  DirectoryReader reader(pe, std::span<const std::uint8_t>(pe.bytes).subspan(*root, end - *root));
  std::vector<Resource> resources;
  Resource path;
  reader.ReadTable(0, 0, path, resources);
  return resources;
}

std::vector<std::uint8_t> BuildResourceSection(std::vector<Resource> resources,
                                               std::uint32_t section_rva) {
  std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    if (!(a.type == b.type)) return KeyLess(a.type, b.type);
    if (!(a.name == b.name)) return KeyLess(a.name, b.name);
    return a.language < b.language;
  });

  // Breadth first: the root, every type's table, every name's table; then
  // the data entries, the name strings and the data.
  Table root;
  std::vector<Table> type_tables, name_tables;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const bool new_type = i == 0 || !SameNode(resources[i - 1], r, 0);
    const bool new_name = new_type || !SameNode(resources[i - 1], r, 1);
    if (new_type) {
      root.keys.push_back(r.type);
      type_tables.emplace_back();
    }
    if (new_name) {
      type_tables.back().keys.push_back(r.name);
      name_tables.emplace_back();
    }
    name_tables.back().keys.push_back(ResourceKey::Id(r.language));
  }

  std::size_t offset = 0;
  const auto place = [&offset](Table& t) {
    t.offset = offset;
    offset += kDirectoryHeaderSize + kDirectoryEntrySize * t.keys.size();
  };
  place(root);
  for (Table& t : type_tables) place(t);
  for (Table& t : name_tables) place(t);
  const std::size_t data_entries = offset;
  offset += kDataEntrySize * resources.size();

  // Name strings follow the data entries, each type or name string once.
  std::vector<std::uint8_t> strings;
  std::vector<std::pair<std::u16string, std::uint32_t>> string_offsets;
  const auto string_offset = [&](const ResourceKey& key) -> std::uint32_t {
    for (const auto& [text, at] : string_offsets) {
      if (text == key.name) return at;
    }
    const auto at = static_cast<std::uint32_t>(offset + strings.size());
    AppendKeyName(strings, key);
    string_offsets.emplace_back(key.name, at);
    return at;
  };
  const auto key_field = [&](const ResourceKey& key) -> std::uint32_t {
    return key.named ? kSubdirectoryBit | string_offset(key) : key.id;
  };
  std::vector<std::uint32_t> root_fields, type_fields, name_fields;
  for (const ResourceKey& k : root.keys) root_fields.push_back(key_field(k));
  for (const Table& t : type_tables) {
    for (const ResourceKey& k : t.keys) type_fields.push_back(key_field(k));
  }

  std::vector<std::uint8_t> out(offset);
  out.insert(out.end(), strings.begin(), strings.end());
  PadTo(out, kDataAlignment);

  const auto write_table =
      [&out](const Table& t, const std::vector<std::uint32_t>& fields, std::size_t first_field,
             const std::vector<std::uint32_t>& targets, std::size_t first_target) {
        std::size_t named = 0;
        for (const ResourceKey& k : t.keys) named += k.named;
        Store16(out, t.offset + 12, static_cast<std::uint16_t>(named));
        Store16(out, t.offset + 14, static_cast<std::uint16_t>(t.keys.size() - named));
        for (std::size_t i = 0; i < t.keys.size(); ++i) {
          const std::size_t at = t.offset + kDirectoryHeaderSize + kDirectoryEntrySize * i;
          Store32(out, at, fields[first_field + i]);
          Store32(out, at + 4, targets[first_target + i]);
        }
      };

  std::vector<std::uint32_t> type_targets, name_targets, leaf_targets, language_fields;
  for (const Table& t : type_tables) type_targets.push_back(kSubdirectoryBit | t.offset);
  for (const Table& t : name_tables) name_targets.push_back(kSubdirectoryBit | t.offset);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    leaf_targets.push_back(static_cast<std::uint32_t>(data_entries + kDataEntrySize * i));
    language_fields.push_back(resources[i].language);
  }
  write_table(root, root_fields, 0, type_targets, 0);
  std::size_t first = 0;
  for (const Table& t : type_tables) {
    write_table(t, type_fields, first, name_targets, first);
    first += t.keys.size();
  }
  first = 0;
  for (const Table& t : name_tables) {
    write_table(t, language_fields, first, leaf_targets, first);
    first += t.keys.size();
  }

  for (std::size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const std::size_t entry = data_entries + kDataEntrySize * i;
    if (std::uint64_t{section_rva} + out.size() + r.data.size() > 0xFFFFFFFFu) {
      throw PackError("the resources do not fit into the image's 4 GiB address space");
    }
    Store32(out, entry, static_cast<std::uint32_t>(section_rva + out.size()));
    Store32(out, entry + 4, static_cast<std::uint32_t>(r.data.size()));
    Store32(out, entry + 8, r.codepage);
    out.insert(out.end(), r.data.begin(), r.data.end());
    PadTo(out, kDataAlignment);
  }
  return out;
}

}  // namespace merlavox_pack
