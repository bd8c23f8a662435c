#include "tools/pack/signature_check.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Setup_Merlavox/manifest.h"
#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_checksum.h"
#include "tools/pack/pe_image.h"

namespace merlavox_pack {
namespace {

// WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the data.
constexpr std::size_t kCertificateHeaderSize = 8;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificatePkcsSignedData = 0x0002;
constexpr std::size_t kCertificateAlignment = 8;

// Bytes that a signer may change.
struct Range {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool Holds(std::uint64_t at) const { return at >= offset && at - offset < size; }
};

const ResourceLocation* FindPayload(const std::vector<ResourceLocation>& resources,
                                    std::size_t index) {
  const ResourceKey type = ResourceKey::Name(setup_merlavox::kResourceType);
  const auto found = std::find_if(resources.begin(), resources.end(), [&](const auto& r) {
    return r.type.Matches(type) && r.name.Matches(PayloadName(index));
  });
  return found == resources.end() ? nullptr : &*found;
}

bool SameBytes(const RandomAccessBytes& a, std::uint64_t a_at, const RandomAccessBytes& b,
               std::uint64_t b_at, std::uint64_t size) {
  std::vector<std::uint8_t> x(static_cast<std::size_t>(std::min(size, kPieceSize))), y(x.size());
  for (std::uint64_t done = 0; done < size; done += x.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, x.size()));
    a.Read(a_at + done, std::span(x).first(n));
    b.Read(b_at + done, std::span(y).first(n));
    if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
  }
  return true;
}

// The name of the first payload file that the signed file does not carry
// as packed, wherever its resources put it; empty when all ten are there.
std::string ChangedPayloadFile(const PeImage& before, const RandomAccessBytes& packed,
                               const std::vector<ResourceLocation>& now,
                               const RandomAccessBytes& signed_file) {
  const std::vector<ResourceLocation> was = LocateResources(before, packed);
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    const ResourceLocation* a = FindPayload(was, i);
    const ResourceLocation* b = FindPayload(now, i);
    if (!a || !b || a->size != b->size ||
        !SameBytes(packed, a->offset, signed_file, b->offset, a->size)) {
      return std::string(setup_merlavox::kPayloadManifest[i].file_name);
    }
  }
  return "";
}

// The first offset below end where the two files differ, fields aside;
// sums the signed file's bytes on the way, its own checksum field as 0.
std::optional<std::uint64_t> FirstDifference(const RandomAccessBytes& packed,
                                             const RandomAccessBytes& signed_file,
                                             std::uint64_t end, const std::vector<Range>& fields,
                                             Range checksum_field, PeChecksumSum& sum) {
  std::vector<std::uint8_t> a(static_cast<std::size_t>(std::min(end, kPieceSize)));
  std::vector<std::uint8_t> b(a.size());
  for (std::uint64_t at = 0; at < end; at += a.size()) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, a.size()));
    const auto mine = std::span(a).first(size), theirs = std::span(b).first(size);
    packed.Read(at, mine);
    signed_file.Read(at, theirs);
    if (!std::equal(mine.begin(), mine.end(), theirs.begin())) {
      for (std::size_t i = 0; i < size; ++i) {
        if (mine[i] == theirs[i]) continue;
        const bool signers_field = std::any_of(fields.begin(), fields.end(),
                                               [&](const Range& f) { return f.Holds(at + i); });
        if (!signers_field) return at + i;
      }
    }
    for (std::uint64_t i = std::max(at, checksum_field.offset);
         i < std::min(at + size, checksum_field.offset + checksum_field.size); ++i) {
      theirs[static_cast<std::size_t>(i - at)] = 0;
    }
    sum.Add(theirs);
  }
  return std::nullopt;
}

}  // namespace

void CheckSignedCopy(const RandomAccessBytes& packed, const RandomAccessBytes& signed_file,
                     const std::string& signer) {
  const auto fault = [&](const std::string& what) {
    return PackError(signer + " " + what + "; nothing was written");
  };
  const PeImage before = ReadPeHeaders(packed);
  PeImage after;
  try {
    after = ReadPeHeaders(signed_file);
  } catch (const PackError& e) {
    throw fault(std::string("left a file that is no longer a PE file (") + e.what() + ")");
  }
  if (after.pe32_plus != before.pe32_plus ||
      after.bytes[after.coff_offset] != before.bytes[before.coff_offset] ||
      after.bytes[after.coff_offset + 1] != before.bytes[before.coff_offset + 1]) {
    throw fault("changed the kind of the PE file (its machine or optional header)");
  }

  // Everything before the signature is the installer as packed: what the
  // signature covers is what the packer wrote and checked.
  const std::uint64_t packed_size = packed.Size();
  const std::uint64_t signed_size = signed_file.Size();
  const Range checksum{before.ChecksumOffset(), 4};
  const Range directory{before.DirectoryOffset(kCertificateDirectory), 8};
  PeChecksumSum sum;
  const auto differs =
      FirstDifference(packed, signed_file, std::min(packed_size, signed_size),
                      {checksum, directory}, Range{after.ChecksumOffset(), 4}, sum);
  if (differs) {
    // The payload first, so that a change there is named by its file.
    std::vector<ResourceLocation> resources;
    try {
      resources = LocateResources(after, signed_file);
    } catch (const PackError& e) {
      throw fault(std::string("damaged the resources (") + e.what() + ")");
    }
    if (const std::string file = ChangedPayloadFile(before, packed, resources, signed_file);
        !file.empty()) {
      throw fault("changed the payload file " + file);
    }
    throw fault("changed the installer's bytes at offset " + Hex(*differs));
  }
  if (signed_size < packed_size) {
    throw fault("cut the installer short: " + std::to_string(signed_size) + " of its " +
                std::to_string(packed_size) + " bytes are left");
  }

  const DataDirectory table = after.Directory(kCertificateDirectory);
  if (table.address == 0 && table.size == 0)
    throw fault("left the file unsigned: it has no signature");
  const std::uint64_t table_end = std::uint64_t{table.address} + table.size;
  if (table.address < packed_size) {
    throw fault("put the signature at " + Hex(table.address) +
                ", inside the installer's bytes, which end at " + Hex(packed_size));
  }
  if (table_end > signed_size)
    throw fault("wrote a signature that reaches past the end of the file");
  if (table_end < signed_size) {
    throw fault("left " + std::to_string(signed_size - table_end) +
                " bytes after the signature, which must end the file");
  }
  if (table.address % kCertificateAlignment != 0) {
    throw fault("placed the signature at " + Hex(table.address) + ", not on an 8-byte boundary");
  }
  std::vector<std::uint8_t> entry(std::min<std::size_t>(table.size, kCertificateHeaderSize));
  signed_file.Read(table.address, entry);
  const std::uint32_t entry_length = table.size < 4 ? 0 : Load32(entry, 0, "the signature");
  if (table.size < kCertificateHeaderSize || entry_length < kCertificateHeaderSize ||
      AlignUp(entry_length, kCertificateAlignment) != table.size) {
    throw fault("wrote a certificate table that does not hold exactly one signature (" +
                std::to_string(table.size) + " bytes, its entry " + std::to_string(entry_length) +
                ")");
  }
  if (Load16(entry, 4, "the signature") != kCertificateRevision2 ||
      Load16(entry, 6, "the signature") != kCertificatePkcsSignedData) {
    throw fault("wrote a certificate entry that is no Authenticode (PKCS#7) signature");
  }

  std::vector<std::uint8_t> padding(static_cast<std::size_t>(
      std::min<std::uint64_t>(table.address - packed_size, kCertificateAlignment)));
  signed_file.Read(packed_size, padding);
  if (table.address - packed_size >= kCertificateAlignment ||
      std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    throw fault("added " + std::to_string(table.address - packed_size) +
                " bytes between the installer and its signature");
  }
  ForEachPiece(signed_file, packed_size, signed_size,
               [&](std::span<const std::uint8_t> part) { sum.Add(part); });
  const std::uint32_t stored = Load32(after.bytes, after.ChecksumOffset(), "the optional header");
  const std::uint32_t computed = sum.Result();
  if (stored != computed) {
    throw fault("left a wrong checksum (" + Hex(stored) + " in the header, the file's is " +
                Hex(computed) + ")");
  }
}

}  // namespace merlavox_pack
