// Verification of digital signatures of OFD documents: a GM/T 0010
// SignedData (codec/signeddata.h) signed with SM2 and SM3, the signed value
// of a signature of type "Sign". It carries no seal.
//
// With signed attributes the signature covers their DER SET OF, otherwise
// the content; the key is that of the embedded certificate named by
// issuerAndSerialNumber; the value is DER SEQUENCE { r, s } or 64-octet r||s.
#pragma once

#include <cstddef>

#include "signeddata.h"

namespace digitalsig {

enum class Result {
  Valid,
  Malformed,             // not such a SignedData, or octets after it
  UnsupportedAlgorithm,  // a signature algorithm other than SM2
  ContentMissing,        // detached without signed attributes: what was signed is not in it
  NoSignerCertificate,   // no embedded certificate matches issuerAndSerialNumber
  NoMessageDigest,       // signed attributes without exactly one messageDigest
  DigestMismatch,        // messageDigest differs from the SM3 digest of the content
  BadSignature,          // the SM2 signature does not verify, or the certificate holds no SM2 key
};

// Every signer must verify. `content` stands in for the content of a
// detached SignedData (may be null); an embedded content takes precedence.
Result verify(const signeddata::SignedData& sd, const unsigned char* content = nullptr, size_t contentLen = 0);
// The same from the octets (Malformed when they do not decode).
Result verify(const unsigned char* der, size_t len, const unsigned char* content = nullptr, size_t contentLen = 0);

// A short English reason, for traces and tests.
const char* describe(Result r);

}  // namespace digitalsig
