// Authenticode signing of the packed file by the platform's own signer:
// osslsigncode on Linux, signtool.exe on Windows, both with SHA-256 file
// and timestamp digests.
#pragma once

#include <string>

namespace merlavox_pack {

struct Signing {
  std::string certificate;    // a .pfx file
  std::string password_file;  // its password on the first line
  std::string timestamp;      // an RFC 3161 server, or empty
};

// osslsigncode writes the signed copy into a new file and refuses an
// existing one; signtool signs the file where it stands.
#ifdef _WIN32
inline constexpr bool kSignerMakesNewFile = false;
#else
inline constexpr bool kSignerMakesNewFile = true;
#endif

// Signs `in` into `out` (one file for signtool). The password goes to the
// signer only, never to what the packer prints. The signer's messages go
// to standard error. Raises PackError when the signer cannot be run or
// fails.
void SignFile(const Signing& signing, const std::string& in, const std::string& out);

}  // namespace merlavox_pack
