// Digital signatures of OFD documents: a GM/T 0010 SignedData (the PKCS#7
// layout with the GM/T object identifiers) signed with SM2 and SM3, as the
// signed value of a signature of type "Sign". It carries no seal.
//
// Accepted as real producers write it: wrapped in a ContentInfo
// (1.2.156.10197.6.1.4.2.2 or 1.2.840.113549.1.7.2) or bare; content type
// 1.2.156.10197.6.1.4.2.1 or 1.2.840.113549.1.7.1, detached or with the
// content; with signed attributes the signature covers their DER SET OF,
// otherwise the content; the key is that of the embedded certificate named by
// issuerAndSerialNumber; the value is DER SEQUENCE { r, s } or 64-octet r||s.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The elements of the (first) signer, for display and for the reader's own checks.
struct Info {
  long long version = 0;                     // of the SignedData
  std::vector<unsigned char> signerCert;     // DER as embedded; empty when none matches
  std::string signingTime;                   // the signingTime attribute's text as written; empty when absent
  bool hasSignedAttributes = false;
  std::vector<unsigned char> messageDigest;  // the messageDigest attribute's value; empty when absent
  bool detached = true;
  std::vector<unsigned char> content;        // the encapsulated content
  std::string signatureAlgorithm;            // dotted decimal
  std::vector<unsigned char> signature;      // the value as stored
};

// Structure test for dispatch: a SEQUENCE that opens like a ContentInfo of a
// SignedData or like a bare SignedData (INTEGER, SET). Decodes nothing else.
bool looksLikeSignedData(const unsigned char* der, size_t len);

// Every signer must verify. `content` stands in for the content of a
// detached SignedData (may be null); an embedded content takes precedence.
Result verify(const unsigned char* der, size_t len, const unsigned char* content = nullptr, size_t contentLen = 0);

// False (info untouched) when the octets are not such a SignedData.
bool readInfo(const unsigned char* der, size_t len, Info& info);

// The entry points' return code for a result.
int oesCode(Result r);
// A short English reason, for traces and tests.
const char* describe(Result r);

// OES_GetSignInfo for a digital signature, same arguments (length pointers
// already checked): the version of the SignedData, no seal (length 0), the
// signingTime text as written (length 0 without one), the digest of the
// protected document (an embedded content of 32 octets, the SM3 digest of a
// longer one, or the messageDigest of a detached one), no document
// property, the signer's certificate, the signature algorithm and value as
// stored.
int getSignInfo(const unsigned char* der, int len, long long* version, int* versionLen, unsigned char* seal,
                int* sealLen, unsigned char* signDateTime, int* signDateTimeLen, unsigned char* dataHash,
                int* dataHashLen, unsigned char* property, int* propertyLen, unsigned char* cert, int* certLen,
                unsigned char* signMethod, int* signMethodLen, unsigned char* signature, int* signatureLen);
// OES_GetSignImage for a digital signature: it has no seal and so no
// picture; 4373 with nothing stored (4370 when it does not decode).
int getSignImage(const unsigned char* der, int len);

}  // namespace digitalsig
