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

// The signer-bound digest of `tbs` and the SM2 check of `value`, both with
// the public key of `cert`: 0, or 4386 when the certificate yields no key or
// the value does not verify.
int verifyValue(const unsigned char* tbs, size_t tbsLen, const ASN1_OCTET_STRING* certString,
                const unsigned char* value, long valueLen) {
  const unsigned char* certData = ASN1_STRING_get0_data(certString);
  const int certLen = ASN1_STRING_length(certString);
  if (certData == nullptr || certLen <= 0) return oes::VERIFY_FAILED;

  if (value == nullptr || valueLen <= 0) return oes::VERIFY_FAILED;
  const bool ok = mySM2::verifyMessage(tbs, tbsLen, certData, static_cast<unsigned long>(certLen), value,
                                       static_cast<unsigned long>(valueLen));
  return ok ? oes::OK : oes::VERIFY_FAILED;
}

template <typename T>
std::vector<unsigned char> encodeRecord(const T* rec, int (*i2d)(const T*, unsigned char**)) {
  const int len = i2d(rec, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(len));
  unsigned char* w = out.data();
  if (i2d(rec, &w) != len) return {};
  return out;
}

// GM/T 0031: the digest is taken over the re-encoding of what was decoded;
// for DER input that is the signed octets themselves.
int verifyV1(const MYSES_Signature* sig) {
  const std::vector<unsigned char> tbs = encodeRecord<MYTBS_Sign>(sig->toSign, i2d_MYTBS_Sign);
  if (tbs.empty()) return oes::BAD_SIGNATURE_DATA;
  return verifyValue(tbs.data(), tbs.size(), sig->toSign->cert, ASN1_STRING_get0_data(sig->signature),
                     ASN1_STRING_length(sig->signature));
}

// GB/T 38540: over toSign and with the signature value as they are stored,
// so what a producer wrote in another form than DER (or a BIT STRING count
// that does not fit the value) is checked as it was signed. Only where the
// stored octets cannot be located (an indefinite length) does the re-encoding
// stand in.
int verifyV4(const MYSES_SignatureV4* sig, const unsigned char* der, long len) {
  const unsigned char* tbs = nullptr;
  long tbsLen = 0;
  std::vector<unsigned char> again;
  if (!myasn1::elementSpan(der, len, {0}, &tbs, &tbsLen)) {
    again = encodeRecord<MYTBS_SignV4>(sig->toSign, i2d_MYTBS_SignV4);
    if (again.empty()) return oes::BAD_SIGNATURE_DATA;
    tbs = again.data();
    tbsLen = static_cast<long>(again.size());
  }
  const unsigned char* value = nullptr;
  long valueLen = 0;
  if (!myasn1::storedBits(der, len, {3}, &value, &valueLen)) {
    value = ASN1_STRING_get0_data(sig->signature);
    valueLen = ASN1_STRING_length(sig->signature);
  }
  return verifyValue(tbs, static_cast<size_t>(tbsLen), sig->cert, value, valueLen);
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
  // A digital signature (GM/T 0010 SignedData) is told apart by its structure.
  if (digitalsig::looksLikeSignedData(signedValue, static_cast<size_t>(signedValueLen)))
    return digitalsig::oesCode(digitalsig::verify(signedValue, static_cast<size_t>(signedValueLen)));
  const myasn1::Signature sig = myasn1::decodeSignature(signedValue, signedValueLen);
  if (sig.v1) return verifyV1(sig.v1.get());
  if (sig.v4) return verifyV4(sig.v4.get(), signedValue, signedValueLen);
  return oes::BAD_SIGNATURE_DATA;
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
