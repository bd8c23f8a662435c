/*
 * Packs a fixed payload into fuzzed stub bytes and checks that the result reads back whole.
 * CheckPackStub builds the payload and turns escaping exceptions into descriptions; CheckPacked
 * reads the stub once to count its non-payload resources, packs, then re-reads the packed image.
 * It compares the section count, the stored checksum, that count of other resources, and each
 * payload's name, data and language. A PackError from reading the stub or from packing is a
 * refusal and returns "".
 */
#include "fuzz/pack_checks.h"

#include <exception>
#include <new>

#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_writer.h"
#include "tools/pack/resource_tree.h"

namespace merlavox::fuzz {
namespace {

using merlavox_pack::Resource;
using merlavox_pack::ResourceKey;

bool IsPayload(const Resource& r) {
  return r.type.Matches(ResourceKey::Name("FILE"));
}

std::size_t CountKept(const std::vector<Resource>& resources) {
  std::size_t kept = 0;
  // A bool adds 1 or 0, so this counts the resources that are not of type "FILE".
  for (const Resource& r : resources) kept += !IsPayload(r);
  return kept;
}

std::string CheckPacked(const merlavox_pack::PackInput& input) {
  const auto stub = merlavox_pack::ReadPeImage(input.stub);
  const std::size_t stub_kept = CountKept(merlavox_pack::ReadResources(stub));
  std::vector<std::uint8_t> packed;
  try {
    packed = merlavox_pack::PackInstaller(input);
  } catch (const merlavox_pack::PackError&) {
    return "";
  }
  merlavox_pack::PeImage image;
  std::vector<Resource> resources;
  try {
    image = merlavox_pack::ReadPeImage(packed);
    resources = merlavox_pack::ReadResources(image);
  } catch (const merlavox_pack::PackError& e) {
    return std::string("the packed file does not read back: ") + e.what();
  }
  if (image.sections.size() != stub.sections.size() + 1) return "not one section more";
  // The four checksum bytes are assembled little-endian and compared with a checksum recomputed
  // over the image.
  if (merlavox_pack::PeChecksum(image.bytes, image.ChecksumOffset()) !=
      (image.bytes[image.ChecksumOffset()] | image.bytes[image.ChecksumOffset() + 1] << 8 |
       image.bytes[image.ChecksumOffset() + 2] << 16 |
       static_cast<std::uint32_t>(image.bytes[image.ChecksumOffset() + 3]) << 24)) {
    return "the checksum is wrong";
  }
  if (CountKept(resources) != stub_kept) return "the stub's other resources changed in number";
  std::size_t found = 0;
  for (const Resource& r : resources) {
    if (!IsPayload(r)) continue;
    // Each payload resource is tried against every index. Since the payloads differ in length, a
    // payload's data can equal only its own slot.
    for (std::size_t i = 0; i < merlavox_pack::kPayloadCount; ++i) {
      if (r.name == merlavox_pack::PayloadName(i) && r.data == input.payload[i] &&
          r.language == merlavox_pack::kPayloadLanguage) {
        ++found;
      }
    }
  }
  // Missing, altered or extra payloads all leave found different from kPayloadCount.
  if (found != merlavox_pack::kPayloadCount) return "the payload does not read back";
  return "";
}

}  // namespace

std::string CheckPackStub(std::span<const std::uint8_t> stub) {
  merlavox_pack::PackInput input;
  input.stub.assign(stub.begin(), stub.end());
  for (std::size_t i = 0; i < input.payload.size(); ++i) {
    // Payload i holds i*3 bytes of value i: payload 0 is empty and payload 2 is six bytes of 2.
    input.payload[i].assign(i * 3, static_cast<std::uint8_t>(i));
  }
  try {
    return CheckPacked(input);
  } catch (const merlavox_pack::PackError&) {
    return "";  // refused before packing
  } catch (const std::bad_alloc&) {
    return "out of memory on a small input";
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
}

}  // namespace merlavox::fuzz
