#include "tools/pack/pe_writer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "tools/pack/le_bytes.h"

namespace merlavox_pack {
namespace {

constexpr std::uint32_t kInitializedDataReadable = 0x40000040;  // CNT_INITIALIZED_DATA | MEM_READ
constexpr char kSectionName[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};

// Measured under the 32-bit Wine: PE32 installers whose images came to
// 1,120,231,424 bytes still started (bench/pe32_image_limit.py); a
// 32-bit process without large addresses has 2 GiB of address space, and
// what else it maps there differs from system to system. An image ending
// at 1 GiB leaves that much room.
constexpr std::uint64_t kMaxPe32ImageSize = 0x40000000u;

std::string ImageTooLargeMessage(bool pe32_plus, std::uint64_t data_size,
                                 std::uint64_t image_size) {
  const std::string resources = "the resources (" + std::to_string(data_size) + " bytes)";
  if (pe32_plus) return resources + " would make the image 2 GiB or larger";
  return resources + " would make the PE32 installer's image " + std::to_string(image_size) +
         " bytes; it may have at most " + std::to_string(kMaxPe32ImageSize) +
         " (1 GiB), so that 32-bit Windows has room to start it. Use the PE32+ stub, "
         "stubs/Setup_Merlavox-stub-win64.exe, for a payload this large (64-bit Windows only)";
}

// Passes the bytes on and sums them for the checksum.
class ChecksummedOutput : public ByteOutput {
 public:
  explicit ChecksummedOutput(ByteOutput& out) : out_(out) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    sum_.Add(bytes);
    out_.Write(bytes);
  }
  // What is rewritten would no longer be what was summed.
  void Rewrite(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("bytes rewritten while the checksum is summed");
  }
  const PeChecksumSum& sum() const { return sum_; }

 private:
  ByteOutput& out_;
  PeChecksumSum sum_;
};

}  // namespace

std::uint64_t MaxImageSize(bool pe32_plus) {
  return pe32_plus ? kMaxImageSize - 1 : kMaxPe32ImageSize;
}

InstallerPlan PlanInstaller(const PeImage& pe, std::vector<SectionEntry> resources) {
  if (pe.directories.size() <= kResourceDirectory) {
    throw PackError("the optional header has no resource directory entry");
  }

  // The new header goes after the last one; it must not reach into the
  // first section's raw data or past the headers' size.
  const std::size_t header_at = pe.section_table_offset + kSectionHeaderSize * pe.sections.size();
  std::uint64_t first_raw = pe.size_of_headers;
  for (const SectionHeader& s : pe.sections) {
    if (s.raw_size != 0) first_raw = std::min<std::uint64_t>(first_raw, s.raw_offset);
  }
  if (header_at + kSectionHeaderSize > first_raw) {
    throw PackError("the stub's headers leave no room for one more section header");
  }
  if (pe.sections.size() >= 96) throw PackError("the stub has too many sections");

  const std::uint64_t max_image = MaxImageSize(pe.pe32_plus);
  std::uint64_t image_end = pe.size_of_headers;
  for (const SectionHeader& s : pe.sections) {
    image_end = std::max<std::uint64_t>(
        image_end, std::uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size));
  }
  const std::uint64_t rva = AlignUp(image_end, pe.section_alignment);
  if (rva >= max_image) throw PackError("the stub's image is too large");
  std::uint64_t data_size = 0;
  for (const SectionEntry& r : resources) data_size += r.size;
  // Checked before the section is laid out: the sum alone may be too large
  // for the fields that the layout fills.
  if (rva + data_size > max_image) {
    throw ImageTooLarge(ImageTooLargeMessage(pe.pe32_plus, data_size, rva + data_size));
  }

  InstallerPlan plan;
  plan.section = LayOutResourceSection(resources, static_cast<std::uint32_t>(rva));
  plan.resources = std::move(resources);
  const std::uint64_t section_size = plan.section.size;
  const std::uint64_t raw_size = AlignUp(section_size, pe.file_alignment);
  plan.image_size = AlignUp(rva + section_size, pe.section_alignment);
  if (plan.image_size > max_image) {
    throw ImageTooLarge(ImageTooLargeMessage(pe.pe32_plus, data_size, plan.image_size));
  }
  const std::uint64_t raw_offset = AlignUp(pe.file_size, pe.file_alignment);
  if (raw_offset + raw_size > 0xFFFFFFFFu) throw PackError("the file would be 4 GiB or larger");
  plan.file_size = raw_offset + raw_size;

  std::vector<std::uint8_t>& out = plan.head;
  out = pe.bytes;
  std::copy(std::begin(kSectionName), std::end(kSectionName), out.begin() + header_at);
  Store32(out, header_at + 8, static_cast<std::uint32_t>(section_size));
  Store32(out, header_at + 12, static_cast<std::uint32_t>(rva));
  Store32(out, header_at + 16, static_cast<std::uint32_t>(raw_size));
  Store32(out, header_at + 20, static_cast<std::uint32_t>(raw_offset));
  for (std::size_t at = header_at + 24; at < header_at + 36; at += 4) Store32(out, at, 0);
  Store32(out, header_at + 36, kInitializedDataReadable);
  Store16(out, pe.coff_offset + 2, static_cast<std::uint16_t>(pe.sections.size() + 1));

  const std::size_t initialized_at = pe.optional_offset + 8;
  const std::uint64_t initialized = Load32(out, initialized_at, "the optional header") + raw_size;
  Store32(out, initialized_at,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(initialized, 0xFFFFFFFFu)));
  Store32(out, pe.optional_offset + 56, static_cast<std::uint32_t>(plan.image_size));
  Store32(out, pe.DirectoryOffset(kResourceDirectory), static_cast<std::uint32_t>(rva));
  Store32(out, pe.DirectoryOffset(kResourceDirectory) + 4,
          static_cast<std::uint32_t>(section_size));
  // Summed as 0 while the file is written, set once its sum is known.
  plan.checksum_offset = pe.ChecksumOffset();
  Store32(out, plan.checksum_offset, 0);
  out.resize(static_cast<std::size_t>(raw_offset), 0);
  return plan;
}

void WriteInstaller(const InstallerPlan& plan, ByteOutput& out) {
  ChecksummedOutput summed(out);
  summed.Write(plan.head);
  WriteResourceSection(plan.resources, plan.section, summed);
  if (summed.sum().length() > plan.file_size) {
    throw std::logic_error("the section came out larger than it was laid out");
  }
  // The section's raw data end on the file alignment.
  const std::array<std::uint8_t, 4096> zeros{};
  for (std::uint64_t left = plan.file_size - summed.sum().length(); left > 0;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    summed.Write(std::span(zeros).first(piece));
    left -= piece;
  }
  std::vector<std::uint8_t> checksum(4);
  Store32(checksum, 0, summed.sum().Result());
  out.Rewrite(plan.checksum_offset, checksum);
}

}  // namespace merlavox_pack
