// The GM/T 0010 SignedData (the PKCS#7 layout with the GM/T object
// identifiers), the signed value of a digital signature: its templates and
// its decoding into plain values. Verification is in the crypto library
// (digitalsig.h), the entry points' outputs in the digital signature's room.
//
// Accepted as real producers write it: wrapped in a ContentInfo
// (1.2.156.10197.6.1.4.2.2 or 1.2.840.113549.1.7.2) or bare; content type
// 1.2.156.10197.6.1.4.2.1 or 1.2.840.113549.1.7.1, detached or with the
// content; at least one signer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace signeddata {

using Bytes = std::vector<unsigned char>;

// One SignerInfo, its parts as the checks and the outputs need them.
struct Signer {
  std::string signatureAlgorithm;  // dotted decimal
  bool hasSignedAttributes = false;
  bool hasMessageDigest = false;   // exactly one messageDigest attribute with one OCTET STRING value
  Bytes messageDigest;             // its value
  Bytes signedAttributes;          // their DER SET OF as signed; empty when they cannot be had
  Bytes certificate;               // the embedded certificate issuerAndSerialNumber names, as stored; empty: none
  std::string signingTime;         // the signingTime attribute's text as written; empty when absent
  int signingTimeType = 0;         // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME; 0 when absent
  Bytes signature;                 // the value as stored
};

struct SignedData {
  long long version = 0;
  bool detached = true;
  Bytes content;  // the encapsulated content
  std::vector<Signer> signers;  // never empty after decoding
  std::vector<Bytes> certificates;  // every embedded X.509 certificate, as stored
};

// Structure test for dispatch: a SEQUENCE that opens like a ContentInfo of a
// SignedData or like a bare SignedData (INTEGER, SET). Decodes nothing else.
bool looksLikeSignedData(const unsigned char* der, size_t len);

// Whole input or nothing: false (out untouched) when the octets are not such
// a SignedData or octets follow it, so that a signed value cannot carry
// unsigned extra data. Leaves OpenSSL's error queue as it found it.
bool decode(const unsigned char* der, size_t len, SignedData& out);

}  // namespace signeddata
