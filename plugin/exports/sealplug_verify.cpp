// Digest and verification: SM3 digests for the reader, and the check of a
// signed value of any kind (kinds.h) against the certificate it carries.

#include <cstring>
#include <memory>

#include "dax_sm3.h"
#include "kinds.h"
#include "oes_common.h"
#include "sealplug.h"
#include "sealplug_impl.h"

namespace {
constexpr size_t kSm3OidLen = sizeof oes::kDigestMethod - 1;
constexpr int kDigestLen = 32;

// True when `method` starts with the `n` characters of `name`, read one at a
// time up to the first difference, so a shorter zero-terminated text is never
// read past its end (the length argument is not part of the interface's
// contract).
bool startsWith(const unsigned char* method, const char* name, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (method[i] != static_cast<unsigned char>(name[i])) return false;
  return true;
}

// SM3 by its identifier (the first 19 octets, as the reader has always passed
// it) or by the names "SM3" and "sm3" that documents also carry; a name ends
// at a zero or at the given length.
bool isSm3(const unsigned char* method, int methodLen) {
  if (method == nullptr) return false;
  if (startsWith(method, oes::kDigestMethod, kSm3OidLen)) return true;
  for (const char* name : {"SM3", "sm3"}) {
    if (!startsWith(method, name, 3)) continue;
    if (methodLen == 3 || method[3] == '\0') return true;
  }
  return false;
}

int digestOf(const unsigned char* data, int dataLen, const unsigned char* digestMethod, int digestMethodLen,
             unsigned char* digest, int* digestLen) {
  if (!isSm3(digestMethod, digestMethodLen)) return oes::UNSUPPORTED_ALGORITHM;
  if (digestLen == nullptr) return oes::BAD_PARAMETER;
  // The length query needs no digest: the reader hashes a document once.
  if (digest == nullptr) {
    *digestLen = kDigestLen;
    return oes::OK;
  }
  if (*digestLen < kDigestLen) return oes::BAD_PARAMETER;

  unsigned char out[kDigestLen];
  int outLen = 0;
  const unsigned long n = (data != nullptr && dataLen > 0) ? static_cast<unsigned long>(dataLen) : 0;
  mySM3::getsm3DigestWithoutCert(n > 0 ? data : nullptr, n, out, &outLen);
  *digestLen = kDigestLen;
  std::memcpy(digest, out, kDigestLen);
  return oes::OK;
}

int verifySignature(const unsigned char* signedValue, int signedValueLen) {
  if (signedValue == nullptr || signedValueLen <= 0) return oes::BAD_SIGNATURE_DATA;
  const std::unique_ptr<kinds::SignedValue> sig =
      kinds::openSignedValue(signedValue, static_cast<size_t>(signedValueLen));
  if (!sig) return oes::BAD_SIGNATURE_DATA;
  // The value first; then what the settings ask beyond it.
  const int rc = sig->verify();
  return rc != oes::OK ? rc : checks::verifyBeyondValue(*sig);
}

}  // namespace

int OES_Digest(const unsigned char* data, int dataLen, const unsigned char* digestMethod, int digestMethodLen,
               unsigned char* digest, int* digestLen) noexcept {
  return oes::guarded(digestOf, data, dataLen, digestMethod, digestMethodLen, digest, digestLen);
}
// Only the signature is read; the ten arguments before it are not.
int OES_Verify(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*,
               int, const unsigned char*, int, const unsigned char* signedValue, int signedValueLen) noexcept {
  return oes::guarded(verifySignature, signedValue, signedValueLen);
}
