#include "tools/pack/signature_check.h"

#include <algorithm>
#include <vector>

#include "Setup_Merlavox/manifest.h"
#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_writer.h"

namespace merlavox_pack {
namespace {

// WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the data.
constexpr std::size_t kCertificateHeaderSize = 8;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificatePkcsSignedData = 0x0002;
constexpr std::size_t kCertificateAlignment = 8;

const Resource* FindPayload(const std::vector<Resource>& resources, std::size_t index) {
  const ResourceKey type = ResourceKey::Name(setup_merlavox::kResourceType);
  const auto found = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) {
    return r.type.Matches(type) && r.name.Matches(PayloadName(index));
  });
  return found == resources.end() ? nullptr : &*found;
}

}  // namespace

void CheckSignedCopy(std::span<const std::uint8_t> packed,
                     std::span<const std::uint8_t> signed_file, const std::string& signer) {
  const auto fault = [&](const std::string& what) {
    return PackError(signer + " " + what + "; nothing was written");
  };
  const PeImage before = ReadPeImage({packed.begin(), packed.end()});
  PeImage after;
  try {
    after = ReadPeImage({signed_file.begin(), signed_file.end()});
  } catch (const PackError& e) {
    throw fault(std::string("left a file that is no longer a PE file (") + e.what() + ")");
  }
  if (after.pe32_plus != before.pe32_plus ||
      after.bytes[after.coff_offset] != before.bytes[before.coff_offset] ||
      after.bytes[after.coff_offset + 1] != before.bytes[before.coff_offset + 1]) {
    throw fault("changed the kind of the PE file (its machine or optional header)");
  }

  // The payload first, so that a change there is named by its file.
  std::vector<Resource> resources;
  try {
    resources = ReadResources(after);
  } catch (const PackError& e) {
    throw fault(std::string("damaged the resources (") + e.what() + ")");
  }
  const std::vector<Resource> packed_resources = ReadResources(before);
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    const Resource* now = FindPayload(resources, i);
    const Resource* was = FindPayload(packed_resources, i);
    if (!now || !was || now->data != was->data) {
      throw fault("changed the payload file " +
                  std::string(setup_merlavox::kPayloadManifest[i].file_name));
    }
  }

  const DataDirectory table = after.Directory(kCertificateDirectory);
  if (table.address == 0 && table.size == 0)
    throw fault("left the file unsigned: it has no signature");
  const std::uint64_t table_end = std::uint64_t{table.address} + table.size;
  if (table.address < packed.size()) {
    throw fault("put the signature at " + Hex(table.address) +
                ", inside the installer's bytes, which end at " + Hex(packed.size()));
  }
  if (table_end > signed_file.size())
    throw fault("wrote a signature that reaches past the end of the file");
  if (table_end < signed_file.size()) {
    throw fault("left " + std::to_string(signed_file.size() - table_end) +
                " bytes after the signature, which must end the file");
  }
  if (table.address % kCertificateAlignment != 0) {
    throw fault("placed the signature at " + Hex(table.address) + ", not on an 8-byte boundary");
  }
  const std::uint32_t entry_length = Load32(signed_file, table.address, "the signature");
  if (table.size < kCertificateHeaderSize || entry_length < kCertificateHeaderSize ||
      AlignUp(entry_length, kCertificateAlignment) != table.size) {
    throw fault("wrote a certificate table that does not hold exactly one signature (" +
                std::to_string(table.size) + " bytes, its entry " + std::to_string(entry_length) +
                ")");
  }
  if (Load16(signed_file, table.address + 4, "the signature") != kCertificateRevision2 ||
      Load16(signed_file, table.address + 6, "the signature") != kCertificatePkcsSignedData) {
    throw fault("wrote a certificate entry that is no Authenticode (PKCS#7) signature");
  }

  // Everything before the signature is the installer as packed: what the
  // signature covers is what the packer wrote and checked.
  const std::size_t checksum = before.ChecksumOffset();
  const std::size_t directory = before.DirectoryOffset(kCertificateDirectory);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const bool signers_field =
        (i >= checksum && i < checksum + 4) || (i >= directory && i < directory + 8);
    if (!signers_field && signed_file[i] != packed[i]) {
      throw fault("changed the installer's bytes at offset " + Hex(i));
    }
  }
  const auto padding = signed_file.subspan(packed.size(), table.address - packed.size());
  if (padding.size() >= kCertificateAlignment ||
      std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    throw fault("added " + std::to_string(padding.size()) +
                " bytes between the installer and its signature");
  }
  const std::uint32_t stored = Load32(signed_file, checksum, "the optional header");
  const std::uint32_t computed = PeChecksum(signed_file, checksum);
  if (stored != computed) {
    throw fault("left a wrong checksum (" + Hex(stored) + " in the header, the file's is " +
                Hex(computed) + ")");
  }
}

}  // namespace merlavox_pack
