// Test PKI: GM/T 0010 (PKCS#7-style) SignedData for digital signatures, as
// OFD producers write them in a signature's SignedValue.dat. The DER is put
// together here octet by octet, because OpenSSL's CMS signer knows neither
// the GM/T content types nor SM2 signer information; the SM2 signature is
// OpenSSL's (SM3, identifier kSm2Id).
//
// Failure is an empty `der`; nothing throws.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "testpki.h"

namespace testpki {

constexpr char kGmSignedData[] = "1.2.156.10197.6.1.4.2.2";
constexpr char kGmData[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kPkcs7SignedData[] = "1.2.840.113549.1.7.2";
constexpr char kPkcs7Data[] = "1.2.840.113549.1.7.1";
constexpr char kSm2Sign[] = "1.2.156.10197.1.301.1";  // SM2-1, the digital signature of SM2

struct CmsSpec {
  Bytes content;             // the protected octets
  bool detached = false;     // leave the content out of the SignedData
  bool signedAttributes = true;  // contentType, signingTime (when given), messageDigest
  bool wrapped = true;       // outer ContentInfo { outerType, [0] EXPLICIT SignedData }; false: bare SignedData
  std::string outerType = kGmSignedData;
  std::string contentType = kGmData;
  std::string digestAlgorithm = kSm3;
  std::string signatureAlgorithm = kSm2Sign;
  // Written as UTCTime when shorter than 14 characters, else as
  // GeneralizedTime; empty: no signingTime attribute.
  std::string signingTime = "250601120000Z";
  Bytes messageDigest;       // the attribute's value; empty: SM3 of the content
  bool rawSignature = false;  // 64-octet r||s instead of DER SEQUENCE { r, s }
  Bytes signerCert;          // DER; embedded first, and the signer is named by its issuer and serial number
  std::vector<Bytes> extraCerts;  // embedded after it
  bool embedSignerCert = true;    // false: named by the signer information but left out
};

struct CmsSignedData {
  Bytes der;           // the SignedData, wrapped or bare as asked
  Bytes signedOctets;  // what the SM2 signature covers: the DER SET OF the signed attributes, or the content
  Bytes signature;     // the signature value as embedded
};

// Signs with `key`, which need not belong to spec.signerCert (for tests of a
// wrong certificate).
CmsSignedData makeSignedData(const CmsSpec& spec, EVP_PKEY* key);

}  // namespace testpki
