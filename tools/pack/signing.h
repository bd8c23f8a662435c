// Authenticode signing of the packed file, in one of three ways: by the
// platform's own signer (osslsigncode on Linux, signtool.exe on Windows)
// from a .pfx file, a key on a token (PKCS#11 on Linux, the user's
// certificate store on Windows), or by any command the user gives. The
// platform's signer signs with SHA-256 file and timestamp digests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merlavox_pack {

struct Signing {
  std::string certificate;    // a .pfx file; with a PKCS#11 key its certificate (PEM)
  std::string password_file;  // the password or PIN on its first line
  std::string timestamp;      // an RFC 3161 server, or empty
  std::string pkcs11_module;  // Linux: the token's PKCS#11 library
  std::string key;            // Linux: the key's pkcs11: URI
  std::string thumbprint;     // Windows: the SHA-1 thumbprint of a certificate in the store
  std::string command;        // any signer: %1 stands for the file's path

  bool Wanted() const { return !certificate.empty() || !thumbprint.empty() || !command.empty(); }
  // osslsigncode writes the signed copy into a new file and refuses an
  // existing one; signtool and a command sign the file where it stands.
  bool MakesNewFile() const;
  // The signer as the user's messages name it.
  std::string SignerName() const;
};

// The first line of a password file, without its line end: the file may
// hold more, which is no part of the password.
std::string ReadPasswordLine(const std::string& file);

// Signs `in` into `out` (one file when the signer signs in place). A
// password or PIN reaches the signer on its standard input where it can
// take it so, never on a command line, and never what the packer prints.
// The signer's messages go to standard error when it fails. Raises
// PackError when the signer cannot be run or fails; a timestamp server that
// could not be reached is named as such.
void SignFile(const Signing& signing, const std::string& in, const std::string& out);

// The command that --sign-command runs for the file at path: on Linux the
// script for /bin/sh -c, with every %1 (bare, or in quotes of either kind)
// turned into "$1", the path then given as $1; on Windows the command line
// with every %1 (bare, or in double quotes) replaced by the path, quoted as
// CommandLineToArgvW splits it.
std::string SignCommandLine(const std::string& command, const std::string& path);

}  // namespace merlavox_pack
