// The staging folder as the Windows host holds it once the program claimed
// it. Its name is fixed, and where the temporary folder is shared (a
// program run as SYSTEM on a Windows without GetTempPath2W stages in
// C:\Windows\Temp, where every user may create folders) another account
// could make it first, or drop a DLL of its own beside the setup program,
// which loads DLLs from its own folder. So the host makes the folder with
// an access list of its own, and a claimed folder is opened once and
// checked through that handle: not a reparse point, owned by the running
// account, and nobody else may change what lies in it. The handle shares
// reading and writing but not deletion and is held until the process
// ends, so nobody can rename or replace the folder while its files are
// written and the setup program is started; the folders above it are the
// temporary folder and its parents, which other users may not rename. So
// the files' paths keep naming the folder that was checked. A lock file in
// the folder keeps a second run out until the first one ends.
#pragma once

#include <string>

namespace host::win32 {

// Makes a folder that only the running user, SYSTEM and Administrators may
// use, and that passes this on to what is made in it. False, with the
// last error set, when nothing was made.
bool CreatePrivateFolder(const std::string& path);

class StagingFolder {
 public:
  StagingFolder() = default;
  ~StagingFolder() { Release(); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Checks and takes the folder; a refusal raises EInOutError. A folder
  // that does not stand (nothing or a file in its place) is no refusal.
  // A later claim gives up the earlier one.
  void Claim(const std::string& path);
  void Release();

  // True, with the last error set, for a file directly inside a claimed
  // folder that did not stand at the claim: its files fail as they would
  // have, even if someone makes the folder in the meantime, since nothing
  // is to be written into a folder that was never checked.
  bool Unreachable(const std::string& path) const;

 private:
  std::string folder_;  // as claimed, without a trailing separator
  void* handle_ = nullptr;
  void* lock_ = nullptr;  // the file that keeps a second run out
  bool missing_ = false;
};

}  // namespace host::win32
