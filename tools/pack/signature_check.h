// The signed installer read back before it is published: a signer is
// another program (any program, with --sign-command), and what it wrote is
// checked as a user's input would be. Both files are read as they are
// compared, a piece at a time, so an installer of a gigabyte is checked in
// a few megabytes.
#pragma once

#include <string>

#include "tools/pack/byte_io.h"

namespace merlavox_pack {

// Raises PackError, naming the signer and what it did wrong, unless signed
// is packed with one Authenticode signature added as a signer adds it: the
// same kind of PE file; one certificate table, 8-byte aligned, that holds
// one PKCS#7 entry and ends the file; before it the packed bytes unchanged
// (the ten payload files among them) but for the checksum, the certificate
// table's directory entry and up to 7 bytes of zero padding; and a checksum
// that is the file's.
void CheckSignedCopy(const RandomAccessBytes& packed, const RandomAccessBytes& signed_file,
                     const std::string& signer);

}  // namespace merlavox_pack
