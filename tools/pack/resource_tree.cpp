#include "tools/pack/resource_tree.h"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>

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

// A resource directory in a file: from the directory's root to the end of
// its section's raw data, where the offsets inside the tree may reach.
// Each field is read as the walk comes to it, so the data are never read.
class DirectoryView {
 public:
  DirectoryView(const RandomAccessBytes& file, std::uint64_t root, std::uint64_t size)
      : file_(file), root_(root), size_(size) {}

  void Require(std::uint64_t at, std::uint64_t size, const char* what) const {
    if (at > size_ || size > size_ - at) {
      throw PackError(std::string("the file ends inside ") + what);
    }
  }
  std::uint16_t Load16(std::uint64_t at, const char* what) const {
    std::uint8_t field[2];
    Read(at, field, what);
    return merlavox_pack::Load16(field, 0, what);
  }
  std::uint32_t Load32(std::uint64_t at, const char* what) const {
    std::uint8_t field[4];
    Read(at, field, what);
    return merlavox_pack::Load32(field, 0, what);
  }

 private:
  void Read(std::uint64_t at, std::span<std::uint8_t> into, const char* what) const {
    Require(at, into.size(), what);
    file_.Read(root_ + at, into);
  }

  const RandomAccessBytes& file_;
  std::uint64_t root_;
  std::uint64_t size_;
};

class DirectoryReader {
 public:
  DirectoryReader(const PeImage& pe, const DirectoryView& view) : pe_(pe), view_(view) {}

  void ReadTable(std::uint32_t offset, int level, ResourceLocation& path,
                 std::vector<ResourceLocation>& out) {
    // A well-formed tree visits each table once; a loop or a shared table
    // would make the walk endless or the output huge.
    if (!visited_.insert(offset).second) {
      throw PackError("the resource directory refers to one table twice");
    }
    const std::uint16_t named = view_.Load16(offset + 12, "the resource directory");
    const std::uint16_t numbered = view_.Load16(offset + 14, "the resource directory");
    const std::size_t count = std::size_t{named} + numbered;
    view_.Require(std::uint64_t{offset} + kDirectoryHeaderSize, count * kDirectoryEntrySize,
                  "the resource directory");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t at =
          std::uint64_t{offset} + kDirectoryHeaderSize + i * kDirectoryEntrySize;
      const std::uint32_t name_field = view_.Load32(at, "the resource directory");
      const std::uint32_t target = view_.Load32(at + 4, "the resource directory");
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
    const std::uint64_t at = field & ~kSubdirectoryBit;
    const std::uint16_t length = view_.Load16(at, "a resource name");
    view_.Require(at + 2, std::uint64_t{length} * 2, "a resource name");
    ResourceKey key{true, 0, {}};
    for (std::size_t i = 0; i < length; ++i) {
      key.name += static_cast<char16_t>(view_.Load16(at + 2 + 2 * i, "a resource name"));
    }
    return key;
  }

  void ReadData(std::uint32_t offset, const ResourceLocation& path,
                std::vector<ResourceLocation>& out) {
    if (!visited_.insert(offset).second) {
      throw PackError("the resource directory refers to one data entry twice");
    }
    const std::uint32_t rva = view_.Load32(offset, "a resource data entry");
    const std::uint32_t size = view_.Load32(std::uint64_t{offset} + 4, "a resource data entry");
    const auto at = pe_.FileOffset(rva, size);
    if (!at) throw PackError("a resource's data lies outside the file");
    out.push_back({path.type, path.name, path.language,
                   view_.Load32(std::uint64_t{offset} + 8, "a resource data entry"), *at, size});
  }

  const PeImage& pe_;
  const DirectoryView& view_;
  std::set<std::uint32_t> visited_;
};

bool SameNode(const SectionEntry& a, const SectionEntry& b, int level) {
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

std::vector<ResourceLocation> LocateResources(const PeImage& pe, const RandomAccessBytes& file) {
  const DataDirectory directory = pe.Directory(kResourceDirectory);
  if (directory.address == 0 && directory.size == 0) return {};
  const auto root = pe.FileOffset(directory.address, std::max<std::uint32_t>(directory.size, 16));
  if (!root) throw PackError("the resource directory lies outside the file");
  // Offsets inside the tree are relative to its root and may reach anywhere
  // in the section's raw data after it.
  std::uint64_t end = *root;
  for (const SectionHeader& s : pe.sections) {
    if (s.raw_size != 0 && *root >= s.raw_offset &&
        *root < std::uint64_t{s.raw_offset} + s.raw_size) {
      end = std::uint64_t{s.raw_offset} + s.raw_size;
    }
  }
  const DirectoryView view(
      file, *root, std::min(end, file.Size()) - std::min<std::uint64_t>(*root, file.Size()));
  DirectoryReader reader(pe, view);
  std::vector<ResourceLocation> resources;
  ResourceLocation path;
  reader.ReadTable(0, 0, path, resources);
  return resources;
}

std::vector<Resource> ReadResources(const PeImage& pe) {
  const MemoryBytes file(pe.bytes);
  std::vector<Resource> resources;
  for (ResourceLocation& r : LocateResources(pe, file)) {
    std::vector<std::uint8_t> data(r.size);
    file.Read(r.offset, data);
    resources.push_back(
        {std::move(r.type), std::move(r.name), r.language, r.codepage, std::move(data)});
  }
  return resources;
}

SectionEntry EntryFor(Resource resource) {
  const std::uint64_t size = resource.data.size();
  return {std::move(resource.type),
          std::move(resource.name),
          resource.language,
          resource.codepage,
          size,
          std::make_shared<const OwnedBytes>(std::move(resource.data))};
}

SectionLayout LayOutResourceSection(const std::vector<SectionEntry>& entries,
                                    std::uint32_t section_rva) {
  SectionLayout layout;
  layout.order.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) layout.order[i] = i;
  std::stable_sort(layout.order.begin(), layout.order.end(), [&](std::size_t x, std::size_t y) {
    const SectionEntry& a = entries[x];
    const SectionEntry& b = entries[y];
    if (!(a.type == b.type)) return KeyLess(a.type, b.type);
    if (!(a.name == b.name)) return KeyLess(a.name, b.name);
    return a.language < b.language;
  });
  const auto sorted = [&](std::size_t i) -> const SectionEntry& {
    return entries[layout.order[i]];
  };

  // Breadth first: the root, every type's table, every name's table; then
  // the data entries, the name strings and the data.
  Table root;
  std::vector<Table> type_tables, name_tables;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SectionEntry& r = sorted(i);
    const bool new_type = i == 0 || !SameNode(sorted(i - 1), r, 0);
    const bool new_name = new_type || !SameNode(sorted(i - 1), r, 1);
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
  offset += kDataEntrySize * entries.size();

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

  std::vector<std::uint8_t>& out = layout.directory;
  out.resize(offset);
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
  for (std::size_t i = 0; i < entries.size(); ++i) {
    leaf_targets.push_back(static_cast<std::uint32_t>(data_entries + kDataEntrySize * i));
    language_fields.push_back(sorted(i).language);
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

  // The data follow the directory in its order, each 8-byte aligned.
  layout.offsets.resize(entries.size());
  std::uint64_t data_at = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SectionEntry& r = sorted(i);
    const std::size_t entry = data_entries + kDataEntrySize * i;
    if (std::uint64_t{section_rva} + data_at + r.size > 0xFFFFFFFFu) {
      throw PackError("the resources do not fit into the image's 4 GiB address space");
    }
    Store32(out, entry, static_cast<std::uint32_t>(section_rva + data_at));
    Store32(out, entry + 4, static_cast<std::uint32_t>(r.size));
    Store32(out, entry + 8, r.codepage);
    layout.offsets[layout.order[i]] = data_at;
    data_at = AlignUp(data_at + r.size, kDataAlignment);
  }
  layout.size = data_at;
  return layout;
}

void WriteResourceSection(const std::vector<SectionEntry>& entries, const SectionLayout& layout,
                          ByteOutput& out) {
  static constexpr std::uint8_t kZeros[kDataAlignment] = {};
  out.Write(layout.directory);
  std::uint64_t at = layout.directory.size();
  for (const std::size_t index : layout.order) {
    const SectionEntry& r = entries[index];
    if (!r.data || r.data->Size() != r.size) {
      throw std::logic_error("a resource's data are not those it was laid out with");
    }
    Copy(*r.data, out);
    at += r.size;
    out.Write(std::span(kZeros).first(static_cast<std::size_t>(AlignUp(at, kDataAlignment) - at)));
    at = AlignUp(at, kDataAlignment);
  }
}

std::vector<std::uint8_t> BuildResourceSection(std::vector<Resource> resources,
                                               std::uint32_t section_rva) {
  std::vector<SectionEntry> entries;
  for (Resource& r : resources) entries.push_back(EntryFor(std::move(r)));
  const SectionLayout layout = LayOutResourceSection(entries, section_rva);
  std::vector<std::uint8_t> section;
  VectorOutput out(section);
  WriteResourceSection(entries, layout, out);
  return section;
}

}  // namespace merlavox_pack
