/*
 * Turns a stub and ten payload buffers into an installer image in three steps. First the stub's
 * resources are read and vetted by CheckStub, which calls CheckBootstrapperResources. Next the
 * icon and the version block are patched in that list. Last, the kept resources and one resource
 * per payload file are planned and written. PackInstaller runs the whole path on memory, while
 * InstallerResources and PlanPackedInstaller expose the separate steps, so a plan can be made from
 * sizes alone.
 */
#include "tools/pack/packer.h"

#include <algorithm>
#include <string>

#include "Setup_Merlavox/manifest.h"
#include "tools/pack/icon_group.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/pe_image.h"

namespace merlavox_pack {
namespace {

constexpr std::string_view kProgramName = "Setup_Merlavox";
// The error report's strings have the numbers 65488 and 65489; a string
// table resource holds sixteen, numbered from (id / 16 + 1).
constexpr std::uint16_t kReportStringBlock = 65488 / 16 + 1;
// Ties the packer's payload count to the manifest; the arrays indexed by i below rely on the two
// agreeing.
static_assert(kPayloadCount == setup_merlavox::kPayloadManifest.size());

const ResourceKey& FileType() {
  // Built once on the first call and returned by reference, so every type comparison and every
  // payload entry uses the same key.
  static const ResourceKey key = ResourceKey::Name(setup_merlavox::kResourceType);
  return key;
}

}  // namespace

ResourceKey PayloadName(std::size_t index) {
  // at() bounds-checks the index against the manifest; only ASCII a–z are raised to upper case,
  // and other bytes pass unchanged.
  std::string name(setup_merlavox::kPayloadManifest.at(index).resource_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return ResourceKey::Name(name);
}

void CheckBootstrapperResources(const std::vector<Resource>& resources) {
  // Only the first version resource found is inspected; a stub without one cannot be this
  // bootstrapper.
  const auto version = std::find_if(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(kRtVersion);
  });
  if (version == resources.end()) {
    throw PackError("not a " + std::string(kProgramName) + " stub: it has no version block");
  }
  const auto internal = FindVersionString(ReadVersionBlock(version->data), u"InternalName");
  // The program name is ASCII, so widening each char gives exactly the UTF-16 text that the
  // version block stores.
  if (internal != std::u16string(kProgramName.begin(), kProgramName.end())) {
    throw PackError("not a " + std::string(kProgramName) +
                    " stub: its version block names another program");
  }
  // The block number works out as 65488 / 16 + 1 = 4094, and 65489 / 16 also gives 4093, so one
  // block holds both report strings.
  const bool has_report = std::any_of(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(kRtString) && r.name == ResourceKey::Id(kReportStringBlock);
  });
  if (!has_report) {
    throw PackError("not a " + std::string(kProgramName) +
                    " stub: it lacks the error report's string table");
  }
}

void CheckStub(const PeImage& pe, const std::vector<Resource>& resources) {
  // Checked first, because InstallerResources passes an empty list when the directory is absent,
  // and this gives the direct message before the resource checks run.
  if (pe.Directory(kResourceDirectory).address == 0) {
    throw PackError("not a " + std::string(kProgramName) + " stub: it has no resources");
  }
  CheckBootstrapperResources(resources);
  // A resource of the payload's type means the image has already been packed.
  if (std::any_of(resources.begin(), resources.end(),
                  [](const Resource& r) { return r.type.Matches(FileType()); })) {
    throw PackError(
        "an installer that already holds a payload, not a stub; give the kit's "
        "stub (stubs/Setup_Merlavox-stub-win32.exe)");
  }
  // Either field being nonzero counts as signed, so even a half-filled certificate entry is
  // refused.
  const DataDirectory certificate = pe.Directory(kCertificateDirectory);
  if (certificate.address != 0 || certificate.size != 0) {
    throw PackError(
        "signed, not a stub as the kit ships it; the signature could not cover "
        "the payload, so sign the installer instead (--sign)");
  }
}

std::vector<Resource> InstallerResources(const PeImage& stub, const PackInput& input) {
  // Resources are read only when the directory exists; otherwise the empty list reaches CheckStub,
  // which refuses it.
  std::vector<Resource> resources = stub.Directory(kResourceDirectory).address == 0
                                        ? std::vector<Resource>{}
                                        : ReadResources(stub);
  CheckStub(stub, resources);
  // The icon is replaced before the version block is touched; both edits work in place on the same
  // list.
  if (input.icon) ReplaceIconGroup(resources, kIconGroup, *input.icon);
  if (input.version || !input.version_strings.empty()) {
    // Every version resource is rewritten, not just the first, so each language's copy gets the
    // same version and strings; each block is parsed, patched and serialised back.
    for (Resource& r : resources) {
      if (r.type != ResourceKey::Id(kRtVersion)) continue;
      VersionNode block = ReadVersionBlock(r.data);
      if (input.version) SetVersion(block, *input.version);
      for (const auto& [key, text] : input.version_strings) SetVersionString(block, key, text);
      r.data = WriteVersionBlock(block);
    }
  }
  return resources;
}

InstallerPlan PlanPackedInstaller(const PeImage& stub, std::vector<Resource> kept,
                                  const std::array<PayloadFile, kPayloadCount>& payload) {
  std::vector<SectionEntry> entries;
  // Kept resources go first, and the payload entries follow in manifest order; each kept resource
  // is moved, so kept is spent after this loop.
  for (Resource& r : kept) entries.push_back(EntryFor(std::move(r)));
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    // A resource's size is 32 bits, so 0xFFFFFFFF is the largest payload accepted.
    if (payload[i].size > 0xFFFFFFFFu) {
      throw PackError(std::string(setup_merlavox::kPayloadManifest[i].file_name) +
                      ": larger than a resource can hold (4 GiB - 1 bytes)");
    }
    entries.push_back(
        {FileType(), PayloadName(i), kPayloadLanguage, 0, payload[i].size, payload[i].data});
  }
  return PlanInstaller(stub, std::move(entries));
}

std::vector<std::uint8_t> PackInstaller(const PackInput& input) {
  const PeImage pe = ReadPeImage(input.stub);
  std::array<PayloadFile, kPayloadCount> payload;
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    // Each buffer is served through a shared MemoryBytes, which WriteInstaller reads when it
    // writes the payload.
    payload[i] = {input.payload[i].size(), std::make_shared<const MemoryBytes>(input.payload[i])};
  }
  const InstallerPlan plan = PlanPackedInstaller(pe, InstallerResources(pe, input), payload);
  std::vector<std::uint8_t> installer;
  // The plan knows the final size, so one reservation lets the writer append without reallocating.
  installer.reserve(static_cast<std::size_t>(plan.file_size));
  VectorOutput out(installer);
  WriteInstaller(plan, out);
  return installer;
}

}  // namespace merlavox_pack
