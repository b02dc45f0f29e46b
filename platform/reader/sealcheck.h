// The checks that the plug-in leaves to the reader, done with OpenSSL on the
// DER bytes the plug-in hands out: the seal maker's signature, the seal's
// validity at the signing time, and the holder list.
#pragma once

#include <string>
#include <vector>

#include "oesplugin.h"

namespace sealcheck {

// The pieces of a DER electronic seal (GM/T 0031 V1 layout) that the checks need.
struct SealParts {
  Bytes sealInfo;       // the whole esealInfo element, as signed by the maker
  Bytes makerCertElem;  // signInfo.cert, tag and length included
  Bytes algorithmElem;  // signInfo.signatureAlgorithm, likewise
  Bytes makerCert;      // the certificate itself
  std::string algorithm;
  Bytes signData;  // value octets of the maker's BIT STRING
  std::vector<Bytes> holders;
  Bytes validStart, validEnd;  // UTCTime elements, tag and length included
};

// False with a reason when the bytes are not a seal of that layout.
bool parseSeal(const Bytes& der, SealParts& out, std::string& error);

// The maker's SM2 signature over SEQUENCE { esealInfo, cert, algorithm },
// given as r||s (64 octets), right-aligned r and s (128 octets) or DER.
bool makerSignatureValid(const SealParts& seal, std::string& detail);

// The signing time (YYMMDDhhmmssZ, as in signatures) lies within the seal's validity.
bool withinValidity(const std::string& signTime, const SealParts& seal, std::string& detail);

bool isHolder(const Bytes& cert, const SealParts& seal);

// Why a signature the plug-in cannot decode is unreadable: another layout
// (GB/T 38540) or damage.
std::string describeUnreadable(const Bytes& signature);

// Subject common name (or one-line subject) of a DER certificate, for reports.
std::string certSubject(const Bytes& cert);

}  // namespace sealcheck
