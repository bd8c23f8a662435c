/*
 * Computes SHA-256 through the bcrypt table. The constructor opens the provider, allocates the
 * hash object at the size the provider reports and creates the hash, stopping at the first failure
 * so that hash_ stays null. Add feeds data in parts and Finish writes the digest once. After any
 * failed step, or after Finish, failed_ makes both do nothing. The destructor releases what the
 * constructor got.
 */
#include "host/win32/sha256.h"

#include "host/win32/system_calls.h"

namespace host::win32 {

Sha256::Sha256() {
  const BcryptCalls& bcrypt = Bcrypt();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (bcrypt.BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return;
  }
  // Kept before the later steps, so that the destructor closes the provider even when those steps
  // fail.
  algorithm_ = algorithm;
  DWORD object_size = 0;
  ULONG got = 0;
  if (bcrypt.BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                               reinterpret_cast<PUCHAR>(&object_size), sizeof object_size, &got,
                               0) != 0) {
    return;
  }
  object_.resize(object_size);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (bcrypt.BCryptCreateHash(algorithm, &hash, object_.data(), object_size, nullptr, 0, 0) != 0) {
    return;
  }
  hash_ = hash;
}

// Only a hash made through the table is destroyed, so the table is there.
Sha256::~Sha256() {
  if (hash_) Bcrypt().BCryptDestroyHash(hash_);
  if (algorithm_) Bcrypt().BCryptCloseAlgorithmProvider(algorithm_, 0);
}

void Sha256::Add(const void* data, std::size_t size) {
  if (!hash_ || failed_) return;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData counts in 32 bits.
  while (size > 0) {
    // For example, a 2.5 GiB input goes in as two 1 GiB parts and then one of 0.5 GiB.
    const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (Bcrypt().BCryptHashData(hash_, bytes, part, 0) != 0) failed_ = true;
    bytes += part;
    size -= part;
  }
}

bool Sha256::Finish(Digest& digest) {
  if (!hash_ || failed_) return false;
  failed_ =
      Bcrypt().BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0;
  // A finished hash takes nothing more.
  const bool ok = !failed_;
  failed_ = true;
  return ok;
}

}  // namespace host::win32
