// The checks that the plug-in leaves to the reader, done with OpenSSL on the
// DER bytes as stored: the seal maker's signature, the seal's validity at the
// signing time, the holder list, for seals of both layouts (GM/T 0031 V1 and
// GB/T 38540 V4); and the SM2 and SM3 the kinds of signed value (kinds.h)
// check with.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"

namespace sealcheck {

// The pieces of a DER electronic seal, GM/T 0031 V1 or GB/T 38540 V4, told
// apart by their structure (V1 seals in the wild say version 4 too).
struct SealParts {
  int layout = 1;          // 1 or 4
  Bytes makerSigned;       // what the maker signed, as stored
  Bytes makerCert;
  std::string algorithm;
  Bytes signData;          // the maker's signature value octets
  std::vector<Bytes> holders;  // certificates
  struct CertDigest {
    std::string type;
    Bytes value;
  };
  std::vector<CertDigest> holderDigests;  // V4 certDigestList
  std::string validStart, validEnd;       // time texts as written
  Bytes picture;                          // the picture's data
};

// False with a reason when the bytes are not a seal of either layout.
bool parseSeal(const Bytes& der, SealParts& out, std::string& error);

// The maker's SM2 signature over what it signed: V1 SEQUENCE { esealInfo,
// cert, algorithm }, V4 the stored eSealInfo. Values as r||s (64 octets),
// right-aligned r and s (128 octets) or DER.
bool makerSignatureValid(const SealParts& seal, std::string& detail);

// The signing time lies within the seal's validity. Times as producers write
// them: UTCTime or GeneralizedTime texts, two- or four-digit years, with or
// without Z; compared as the wall-clock times they give.
bool withinValidity(const std::string& signTime, const SealParts& seal, std::string& detail);

// The signer's certificate is one of the seal's holders, itself or by its
// digest (the digest's type names the algorithm). `detail` says why not.
bool isHolder(const Bytes& cert, const SealParts& seal, std::string& detail);

// SM2 with SM3 and the identifier 1234567812345678 over `message`, with the
// key of a DER certificate; the value in any of the forms above.
bool sm2Verify(const Bytes& cert, const Bytes& message, const Bytes& value);
// SM3 of the octets.
Bytes sm3(const Bytes& data);

// Why a signature the plug-in cannot decode is unreadable, as its kind says:
// another layout (GB/T 38540) or damage.
std::string describeUnreadable(const Bytes& signature);

// Subject common name (or one-line subject) of a DER certificate, for reports.
std::string certSubject(const Bytes& cert);

}  // namespace sealcheck
