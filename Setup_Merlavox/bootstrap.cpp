#include "Setup_Merlavox/bootstrap.h"

#include <array>
#include <span>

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

std::span<const std::uint8_t> BytesOf(const host::ResourceStream& resource) {
  return {static_cast<const std::uint8_t*>(resource.Data()), resource.Size()};
}

// Writes the resource into the file and returns its bytes, which stay
// where they lie in the loaded program for the whole run.
std::span<const std::uint8_t> WriteResourceFile(const std::string& resType,
                                                const std::string& resName,
                                                const std::string& fileName) {
  // The bytes go from where they lie in the loaded program straight into
  // the file, in one write. The stream closes the file on every way out.
  const host::ResourceStream resource(resName, resType);
  host::FileStream file(fileName);
  file.WriteAll(resource.Data(), resource.Size());
  file.Close();
  return BytesOf(resource);
}

class FileHold {
 public:
  explicit FileHold(host::FileHandle file) : file_(file) {}
  ~FileHold() { host::Current().Close(file_); }
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  host::FileHandle file_;
};

// Every installer made from this program stages in the same folder, so the
// Setup.exe that stands there may be another product's, or another
// version's. One that runs cannot be replaced, and the launch would start
// it in place of this run's: that is right only when it is this run's own
// setup program, the same installer run again while its setup runs. True
// then; false when no running Setup.exe stands there. Any other ends the
// run here, before anything is written over the files that it reads.
bool OwnSetupRuns(const std::string& setup_path) {
  const host::FileHandle held = host::Current().OpenHeld(setup_path);
  if (held == host::kNoFile) return false;
  bool own = false;
  if (held > 0) {
    const FileHold hold(held);
    const ManifestEntry& compressed = kPayloadManifest[kCompressedSetupEntry];
    const host::ResourceStream resource(std::string(compressed.resource_name),
                                        std::string(kResourceType));
    own = compress::ExpandsTo(BytesOf(resource), held);
  }
  if (!own) host::RaiseInUse(host::messages::kOtherSetupRuns, StagingDir);
  return true;
}

}  // namespace

bool ExtractResourceFile(const std::string& resType, const std::string& resName,
                         const std::string& fileName) {
  WriteResourceFile(resType, resName, fileName);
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
  LaunchPath = folder + kSetupProgram;
  const bool own_setup_runs = OwnSetupRuns(LaunchPath);
  host::Current().KeepWritesTo(LaunchPath);

  std::span<const std::uint8_t> compressed_setup;
  for (std::size_t i = 0; i < kPayloadManifest.size(); ++i) {
    const ManifestEntry& entry = kPayloadManifest[i];
    const auto bytes =
        WriteResourceFile(std::string(kResourceType), std::string(entry.resource_name),
                          folder + std::string(entry.file_name));
    if (i == kCompressedSetupEntry) compressed_setup = bytes;
  }

  compress::InFileName = folder + kCompressedSetup;
  compress::OutFileName = folder + kSetupProgram;
  try {
    // From the file just written, held from its open to the end, and only
    // if it still holds what was written: whoever changed it in between
    // would choose the program that is started.
    compress::RunExpansionOf(compressed_setup);
  } catch (...) {
    if (compress::InputChanged()) host::RaiseInUse(host::messages::kLaunchRefused, LaunchPath);
    // This run's own setup program, still running from an earlier run of
    // the same installer, cannot be replaced; it is the one the user wants.
    // So is a Setup.exe that the expansion wrote in full before a later
    // step failed. Any other failure is reported rather than starting a
    // Setup.exe that this run did not make. (ExpandFile, which swallows the
    // failure, is not used: keeping the failure past its handler would cost
    // the stub the library's exception_ptr.)
    if (!own_setup_runs && !compress::OutputComplete()) throw;
  }

  host::Current().Launch(LaunchPath, StagingDir);

  application.Run();
}

}  // namespace setup_merlavox
