#include "tools/pack/packer.h"

#include <algorithm>
#include <string>

#include "Setup_Merlavox/manifest.h"
#include "tools/pack/icon_group.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_writer.h"

namespace merlavox_pack {
namespace {

constexpr std::string_view kProgramName = "Setup_Merlavox";
// The error report's strings have the numbers 65488 and 65489; a string
// table resource holds sixteen, numbered from (id / 16 + 1).
constexpr std::uint16_t kReportStringBlock = 65488 / 16 + 1;
static_assert(kPayloadCount == setup_merlavox::kPayloadManifest.size());

const ResourceKey& FileType() {
  static const ResourceKey key = ResourceKey::Name(setup_merlavox::kResourceType);
  return key;
}

}  // namespace

ResourceKey PayloadName(std::size_t index) {
  std::string name(setup_merlavox::kPayloadManifest.at(index).resource_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return ResourceKey::Name(name);
}

void CheckBootstrapperResources(const std::vector<Resource>& resources) {
  const auto version = std::find_if(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(kRtVersion);
  });
  if (version == resources.end()) {
    throw PackError("not a " + std::string(kProgramName) + " stub: it has no version block");
  }
  const auto internal = FindVersionString(ReadVersionBlock(version->data), u"InternalName");
  if (internal != std::u16string(kProgramName.begin(), kProgramName.end())) {
    throw PackError("not a " + std::string(kProgramName) +
                    " stub: its version block names another program");
  }
  const bool has_report = std::any_of(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(kRtString) && r.name == ResourceKey::Id(kReportStringBlock);
  });
  if (!has_report) {
    throw PackError("not a " + std::string(kProgramName) +
                    " stub: it lacks the error report's string table");
  }
}

void CheckStub(const PeImage& pe, const std::vector<Resource>& resources) {
  if (pe.Directory(kResourceDirectory).address == 0) {
    throw PackError("not a " + std::string(kProgramName) + " stub: it has no resources");
  }
  CheckBootstrapperResources(resources);
  if (std::any_of(resources.begin(), resources.end(),
                  [](const Resource& r) { return r.type.Matches(FileType()); })) {
    throw PackError(
        "an installer that already holds a payload, not a stub; give the kit's "
        "stub (stubs/Setup_Merlavox-stub-win32.exe)");
  }
  const DataDirectory certificate = pe.Directory(kCertificateDirectory);
  if (certificate.address != 0 || certificate.size != 0) {
    throw PackError(
        "signed, not a stub as the kit ships it; the signature could not cover "
        "the payload, so sign the installer instead (--sign)");
  }
}

std::vector<std::uint8_t> PackInstaller(const PackInput& input) {
  const PeImage pe = ReadPeImage(input.stub);
  std::vector<Resource> resources =
      pe.Directory(kResourceDirectory).address == 0 ? std::vector<Resource>{} : ReadResources(pe);
  CheckStub(pe, resources);

  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    // Only where a size_t reaches past 32 bits can a file be too large.
    if constexpr (sizeof(std::size_t) > sizeof(std::uint32_t)) {
      if (input.payload[i].size() > 0xFFFFFFFFu) {
        throw PackError(std::string(setup_merlavox::kPayloadManifest[i].file_name) +
                        ": larger than a resource can hold (4 GiB - 1 bytes)");
      }
    }
    resources.push_back({FileType(), PayloadName(i), kPayloadLanguage, 0, input.payload[i]});
  }
  if (input.icon) ReplaceIconGroup(resources, kIconGroup, *input.icon);
  if (input.version || !input.version_strings.empty()) {
    for (Resource& r : resources) {
      if (r.type != ResourceKey::Id(kRtVersion)) continue;
      VersionNode block = ReadVersionBlock(r.data);
      if (input.version) SetVersion(block, *input.version);
      for (const auto& [key, text] : input.version_strings) SetVersionString(block, key, text);
      r.data = WriteVersionBlock(block);
    }
  }
  return WriteWithResources(pe, resources);
}

}  // namespace merlavox_pack
