/*
 * Parses a VS_VERSION_INFO block into a tree of VersionNode, edits that tree, and writes it back.
 * ReadNode walks each node recursively: a six-byte header (length, value length, type), a
 * zero-terminated UTF-16 key, padding to four bytes, the value, then child nodes until the node's
 * length is used up. WriteNode emits the same layout, writing a zero length first and patching it
 * once the children are out, so edits to values or children need no length bookkeeping by the
 * caller. SetVersion and SetVersionString edit the tree between a read and a write, and the two
 * Parse functions turn command-line text into their arguments.
 */
#include "tools/pack/version_info.h"

#include <algorithm>
#include <string>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::size_t kNodeHeaderSize = 6;
constexpr int kMaxDepth = 8;  // the block has four levels; more is damage

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
std::size_t Align4(std::size_t at) {
  return (at + 3) & ~std::size_t{3};
}

// Sets end to one past the node's last byte; the caller resumes at Align4(end).
VersionNode ReadNode(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t& end,
                     int depth) {
  // Bounding the depth keeps a block whose nodes nest without end from exhausting the stack.
  if (depth > kMaxDepth) throw PackError("the version block is nested too deeply");
  const char* what = "the version block";
  const std::uint16_t length = Load16(bytes, at, what);
  if (length < kNodeHeaderSize) throw PackError("the version block has a node of no length");
  RequireRange(bytes, at, length, what);
  end = at + length;
  // The key, the value and the children are read only within node_bytes, which stops at this
  // node's end, so nothing here reaches into the next sibling.
  const auto node_bytes = bytes.first(end);
  VersionNode node;
  node.value_length = Load16(node_bytes, at + 2, what);
  node.type = Load16(node_bytes, at + 4, what);
  std::size_t pos = at + kNodeHeaderSize;
  for (;;) {
    const char16_t c = static_cast<char16_t>(Load16(node_bytes, pos, what));
    pos += 2;
    if (c == 0) break;
    node.key += c;
  }
  pos = Align4(pos);
  // A text value counts UTF-16 characters, so a value_length of 5 means 10 bytes.
  const std::size_t value_size =
      node.type == 1 ? std::size_t{node.value_length} * 2 : node.value_length;
  // Some writers count a text value in bytes; never read past the node.
  const std::size_t available = pos < end ? end - pos : 0;
  // When the header and key already fill the node, pos is clamped to end and the value is empty.
  node.value.assign(node_bytes.begin() + std::min(pos, end),
                    node_bytes.begin() + std::min(pos, end) + std::min(value_size, available));
  pos = Align4(pos + node.value.size());
  // A tail shorter than a node header is padding, not a child.
  while (pos + kNodeHeaderSize <= end) {
    std::size_t child_end = 0;
    node.children.push_back(ReadNode(node_bytes, pos, child_end, depth + 1));
    pos = Align4(child_end);
  }
  return node;
}

// Pads before each node so that every node starts on a four-byte boundary of out. The value_length
// is written as stored, so code that changes value must update it too, as SetText does.
void WriteNode(const VersionNode& node, std::vector<std::uint8_t>& out) {
  PadTo(out, 4);
  const std::size_t start = out.size();
  Append16(out, 0);  // the length, once known
  Append16(out, node.value_length);
  Append16(out, node.type);
  for (char16_t c : node.key) Append16(out, static_cast<std::uint16_t>(c));
  Append16(out, 0);
  PadTo(out, 4);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const VersionNode& child : node.children) WriteNode(child, out);
  const std::size_t length = out.size() - start;
  if (length > 0xFFFF) throw PackError("the version block grows past 64 KiB");
  Store16(out, start, static_cast<std::uint16_t>(length));
}

// Node is VersionNode or const VersionNode.
template <typename Node>
Node* FindString(Node& root, std::u16string_view key) {
  for (Node& info : root.children) {
    if (info.key != u"StringFileInfo") continue;
    for (Node& table : info.children) {
      for (Node& string : table.children) {
        if (string.key == key) return &string;
      }
    }
  }
  return nullptr;
}

// "1.2" becomes eight bytes (three characters and a terminating zero, little-endian) with
// value_length 4.
void SetText(VersionNode& node, std::u16string_view text) {
  node.type = 1;
  node.value.clear();
  for (char16_t c : text) Append16(node.value, static_cast<std::uint16_t>(c));
  Append16(node.value, 0);
  node.value_length = static_cast<std::uint16_t>(text.size() + 1);
}

// UTF-16 of UTF-8 text; nullopt for bytes that are no UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
std::optional<std::u16string> Utf16FromUtf8(std::string_view text) {
  constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // by continuation bytes
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    // 0x80 to 0xBF is a continuation byte with no lead; 0xF8 and above lead no valid form.
    if (lead >= 0xF8 || (lead >= 0x80 && lead < 0xC0)) return std::nullopt;
    if (lead >= 0xC0) extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The lead needs extra more bytes after it; fewer remaining means truncated text.
    if (text.size() - i <= extra) return std::nullopt;
    // Keeps the lead's payload bits: 0x1F for one continuation byte, 0x0F for two, 0x07 for three.
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (next & 0x3F);
    }
    // An overlong form decodes below its length's least value: C0 80 gives 0, under 0x80.
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // U+1F600 gives 0xF600 after the subtraction, so 0xD83D here and 0xDC00 + 0x200 = 0xDE00
      // below.
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace

VersionNode ReadVersionBlock(std::span<const std::uint8_t> bytes) {
  std::size_t end = 0;
  // The root starts at offset 0; bytes past its length are ignored.
  VersionNode root = ReadNode(bytes, 0, end, 0);
  if (root.key != u"VS_VERSION_INFO") throw PackError("the version block is no VS_VERSION_INFO");
  return root;
}

std::vector<std::uint8_t> WriteVersionBlock(const VersionNode& root) {
  std::vector<std::uint8_t> out;
  WriteNode(root, out);
  return out;
}

std::optional<std::u16string> FindVersionString(const VersionNode& root, std::u16string_view key) {
  const VersionNode* node = FindString(root, key);
  if (!node || node->type != 1) return std::nullopt;
  std::u16string text;
  // Reads little-endian characters up to the first zero; an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < node->value.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(node->value[i] | node->value[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return text;
}

void SetVersion(VersionNode& root, const VersionNumber& version) {
  // The root's value is the fixed information, signature first; bytes 8 to 23 hold the file and
  // product versions, each as a high and a low 32-bit word.
  if (root.value.size() < kFixedInfoSize ||
      Load32(root.value, 0, "the fixed version information") != kFixedInfoSignature) {
    throw PackError("the version block has no fixed version information");
  }
  const auto high = static_cast<std::uint32_t>(version[0]) << 16 | version[1];
  const auto low = static_cast<std::uint32_t>(version[2]) << 16 | version[3];
  Store32(root.value, 8, high);  // file version
  Store32(root.value, 12, low);
  Store32(root.value, 16, high);  // product version
  Store32(root.value, 20, low);
  std::u16string text;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i) text += u'.';
    for (char c : std::to_string(version[i])) text += static_cast<char16_t>(c);
  }
  for (std::u16string_view key : {u"FileVersion", u"ProductVersion"}) {
    if (VersionNode* node = FindString(root, key)) SetText(*node, text);
  }
}

void SetVersionString(VersionNode& root, std::u16string_view key, std::u16string_view text) {
  bool tables = false;
  for (VersionNode& info : root.children) {
    if (info.key != u"StringFileInfo") continue;
    for (VersionNode& table : info.children) {
      tables = true;
      auto string = std::find_if(table.children.begin(), table.children.end(),
                                 [&](const VersionNode& s) { return s.key == key; });
      if (string == table.children.end()) {
        // Fields in declaration order: the key, type 1 (text), value_length 0, no value, no
        // children; SetText fills them just below.
        table.children.push_back({std::u16string(key), 1, 0, {}, {}});
        string = table.children.end() - 1;
      }
      SetText(*string, text);
    }
  }
  if (!tables) throw PackError("the version block has no string table");
}

std::optional<std::pair<std::u16string, std::u16string>> ParseVersionString(std::string_view text) {
  const auto equals = text.find('=');
  // The first '=' splits, so the value may contain '=' and may be empty.
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  auto key = Utf16FromUtf8(text.substr(0, equals));
  auto value = Utf16FromUtf8(text.substr(equals + 1));
  if (!key || !value) return std::nullopt;
  return std::make_pair(std::move(*key), std::move(*value));
}

std::optional<VersionNumber> ParseVersionNumber(std::string_view text) {
  VersionNumber version{};
  std::size_t part = 0;
  std::uint32_t value = 0;
  bool digits = false;
  // The extra pass at i == text.size() closes the last part. "1..2.3" fails on an empty part,
  // "1.2.3" on too few parts, and "1.2.3.4.5" on its fifth part.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!digits || part == version.size()) return std::nullopt;
      version[part++] = static_cast<std::uint16_t>(value);
      value = 0;
      digits = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      // Checked after every digit, so value never overflows; leading zeros are accepted ("01" is
      // 1).
      if (value > 0xFFFF) return std::nullopt;
      digits = true;
    } else {
      return std::nullopt;
    }
  }
  if (part != version.size()) return std::nullopt;
  return version;
}

}  // namespace merlavox_pack
