// Digest and verification: SM3 digests for the reader, and the check of an
// electronic signature against the certificate it carries.

#include <cstring>
#include <vector>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "digitalsig.h"
#include "myasn1.h"
#include "oes_common.h"
#include "sealplug.h"

namespace {
constexpr size_t kSm3OidLen = sizeof oes::kDigestMethod - 1;
constexpr int kDigestLen = 32;
// Compares the method over the 19 octets of the SM3 identifier, stopping at
// the first difference, so a shorter zero-terminated text is never read past
// its end (the length argument is not part of the interface's contract).
bool isSm3(const unsigned char* method) {
  if (method == nullptr) return false;
  for (size_t i = 0; i < kSm3OidLen; ++i)
    if (method[i] != static_cast<unsigned char>(oes::kDigestMethod[i])) return false;
  return true;
}
}  // namespace

int OES_Digest(const unsigned char* data, int dataLen, const unsigned char* digestMethod, int /*digestMethodLen*/,
               unsigned char* digest, int* digestLen) {
  if (!isSm3(digestMethod)) return oes::UNSUPPORTED_ALGORITHM;
  if (digestLen == nullptr) return oes::BAD_PARAMETER;

  unsigned char out[kDigestLen];
  int outLen = 0;
  const unsigned long n = (data != nullptr && dataLen > 0) ? static_cast<unsigned long>(dataLen) : 0;
  mySM3::getsm3DigestWithoutCert(n > 0 ? data : nullptr, n, out, &outLen);

  if (digest == nullptr) {
    *digestLen = kDigestLen;
    return oes::OK;
  }
  if (*digestLen < kDigestLen) return oes::BAD_PARAMETER;
  *digestLen = kDigestLen;
  std::memcpy(digest, out, kDigestLen);
  return oes::OK;
}

int OES_Verify(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*,
               int, const unsigned char*, int, const unsigned char* signedValue, int signedValueLen) {
  if (signedValue == nullptr || signedValueLen <= 0) return oes::BAD_SIGNATURE_DATA;
  // A digital signature (GM/T 0010 SignedData) is told apart by its structure.
  if (digitalsig::looksLikeSignedData(signedValue, static_cast<size_t>(signedValueLen)))
    return digitalsig::oesCode(digitalsig::verify(signedValue, static_cast<size_t>(signedValueLen)));
  const unsigned char* p = signedValue;
  MYSES_SignaturePtr sig(d2i_MYSES_Signature(nullptr, &p, signedValueLen));
  if (!sig) return oes::BAD_SIGNATURE_DATA;

  // The digest is taken over the re-encoding of what was decoded; for DER
  // input that is the signed octets themselves.
  const int tbsLen = i2d_MYTBS_Sign(sig->toSign, nullptr);
  if (tbsLen <= 0) return oes::BAD_SIGNATURE_DATA;
  std::vector<unsigned char> tbs(static_cast<size_t>(tbsLen));
  unsigned char* w = tbs.data();
  if (i2d_MYTBS_Sign(sig->toSign, &w) != tbsLen) return oes::BAD_SIGNATURE_DATA;

  const ASN1_OCTET_STRING* cert = sig->toSign->cert;
  const unsigned char* certData = ASN1_STRING_get0_data(cert);
  const int certLen = ASN1_STRING_length(cert);
  if (certData == nullptr || certLen <= 0) return oes::VERIFY_FAILED;

  unsigned char e[kDigestLen];
  int eLen = 0;
  if (!mySM3::getsm3Digest(tbs.data(), tbs.size(), certData, static_cast<unsigned long>(certLen), e, &eLen))
    return oes::VERIFY_FAILED;

  const unsigned char* value = ASN1_STRING_get0_data(sig->signature);
  const int valueLen = ASN1_STRING_length(sig->signature);
  if (value == nullptr || valueLen <= 0) return oes::VERIFY_FAILED;
  const bool ok = mySM2::verifySM2Signature(e, static_cast<unsigned long>(eLen), certData,
                                            static_cast<unsigned long>(certLen), value,
                                            static_cast<unsigned long>(valueLen));
  return ok ? oes::OK : oes::VERIFY_FAILED;
}
