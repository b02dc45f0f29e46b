// The test keys and certificates of support.h with one seal made from them
// once per program, and the V1 and V4 seal and signature fields built on them.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "support.h"
#include "testpki.h"

namespace sealtest {

using testpki::Bytes;

struct Pki {
  EVP_PKEY* makerKey = nullptr;
  EVP_PKEY* signerKey = nullptr;
  Bytes makerCert;    // self-signed, with the common name "Test Seal Maker"
  Bytes signerCert;   // issued by the maker
  Bytes signerCert2;  // a second certificate for the same key
  testpki::SealSpec sealSpec;
  Bytes picture;
  Bytes seal;  // DER, signed by the maker
};

inline const Pki& pki() {
  static const Pki p = [] {
    const support::Pki& s = support::pki();
    Pki k;
    k.makerKey = s.makerKey.get();
    k.signerKey = s.signerKey.get();
    k.makerCert = s.makerDer;
    k.signerCert = s.signerDer;
    k.signerCert2 = s.signer2Der;
    k.sealSpec = support::sealSpec();
    k.picture = k.sealSpec.pictureData;
    k.seal = testpki::makeSignedSeal(k.sealSpec, k.makerKey);
    return k;
  }();
  return p;
}

inline Bytes bytesOf(const std::string& s) { return support::bytes(s); }

// A signature spec over the test seal and signer certificate.
inline testpki::SignatureSpec signatureSpec() {
  testpki::SignatureSpec s;
  s.seal = pki().seal;
  s.dataHash = Bytes(32, 0xA5);
  s.dataHash[31] = 0x00;  // a trailing zero octet must survive as signed
  s.propertyInfo = "doc-property-1";
  s.cert = pki().signerCert;
  return s;
}

// ---- GB/T 38540 (V4) ----

// The fields of a V4 seal for the test signer, issued by the test maker.
inline testpki::SealV4Spec sealV4Spec() {
  testpki::SealV4Spec s;
  s.certs.push_back(pki().signerCert);
  s.makerCert = pki().makerCert;
  s.pictureData = pki().picture;
  return s;
}

// The fields of a V4 signature over `seal` (a V4 seal signed by the maker when empty).
inline testpki::SignatureV4Spec signatureV4Spec(Bytes seal = {}) {
  testpki::SignatureV4Spec s;
  s.seal = seal.empty() ? testpki::makeSignedSealV4(sealV4Spec(), pki().makerKey) : std::move(seal);
  s.dataHash.value = Bytes(32, 0x5A);
  s.dataHash.value[31] = 0x00;
  s.propertyInfo = "Doc_0/Signs/Sign_1";
  s.cert = pki().signerCert;
  return s;
}

}  // namespace sealtest
