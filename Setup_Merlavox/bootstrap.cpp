#include "Setup_Merlavox/bootstrap.h"

#include <array>

#include "Setup_Merlavox/manifest.h"
#include "compress/expand.h"
#include "host/host.h"

namespace setup_merlavox {

std::string StagingDir;
std::string LaunchPath;

namespace {

// The error code that EInOutError carries when the temporary folder cannot
// be determined: the system's "path not found".
constexpr int kPathNotFound = 3;

// Every file the sequence writes or starts in the staging folder.
constexpr auto kStagedFiles = [] {
  std::array<std::string_view, kPayloadManifest.size() + 1> names{};
  for (std::size_t i = 0; i < kPayloadManifest.size(); ++i) {
    names[i] = kPayloadManifest[i].file_name;
  }
  names.back() = kSetupProgram;
  return names;
}();

}  // namespace

bool ExtractResourceFile(const std::string& resType, const std::string& resName,
                         const std::string& fileName) {
  // The bytes go from where they lie in the loaded program straight into
  // the file, in one write. The stream closes the file on every way out.
  host::ResourceStream resource(resName, resType);
  host::FileStream file(fileName);
  file.WriteAll(resource.Data(), resource.Size());
  file.Close();
  return true;
}

void RunBootstrap() {
  host::Application& application = host::TheApplication();
  application.Initialize();
  application.SetTitle(kProgramName);

  // Without a temporary folder the staging folder would be a relative
  // name, below whatever folder the program was started in: nothing is
  // written or started rather than that.
  const std::string temp = host::GetTempDir();
  if (temp.empty()) host::Raise<host::EInOutError>(host::messages::kNoTempFolder, kPathNotFound);
  // The temporary folder's own trailing separator stands before "Inst-".
  StagingDir = temp + kStagingPrefix + kProgramName;
  host::ForceDirectories(StagingDir);  // a failure shows when entry 1 is created
  // Before anything is written: a folder that others could have prepared
  // ends the run here.
  host::Current().ClaimStagingFolder(StagingDir, kStagedFiles);

  const std::string folder = host::WithBackslash(StagingDir);
  for (const ManifestEntry& entry : kPayloadManifest) {
    ExtractResourceFile(std::string(kResourceType), std::string(entry.resource_name),
                        folder + std::string(entry.file_name));
  }

  compress::InFileName = folder + kCompressedSetup;
  compress::OutFileName = folder + kSetupProgram;
  LaunchPath = folder + kSetupProgram;
  try {
    compress::RunExpansion();
  } catch (...) {
    // A failed expansion still starts a Setup.exe that stands there: one
    // that an earlier run left, still running and so not to be replaced, is
    // the setup program the user wants. With nothing to start, the user
    // learns why from the expansion's own failure instead of seeing nothing
    // happen. (ExpandFile, which swallows the failure, is not used: keeping
    // the failure past its handler would cost the stub the library's
    // exception_ptr.)
    if (!host::Current().FileExists(LaunchPath)) throw;
  }

  host::Current().Launch(LaunchPath, StagingDir);

  application.Run();
}

}  // namespace setup_merlavox
