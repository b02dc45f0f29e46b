// One set of keys, certificates and a seal for the tests of this folder and
// of tests/signing, built once with OpenSSL through testpki.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "testpki.h"

namespace sealtest {

using testpki::Bytes;

struct Pki {
  testpki::PkeyPtr makerKey, signerKey;
  Bytes makerCert;     // self-signed, with a common name
  Bytes signerCert;    // issued by the maker
  Bytes signerCert2;   // a second certificate for the same key
  Bytes picture;
  testpki::SealSpec sealSpec;
  Bytes seal;          // DER, signed by the maker
};

inline const Pki& pki() {
  static const Pki p = [] {
    Pki k;
    k.makerKey = testpki::generateKey();
    k.signerKey = testpki::generateKey();
    testpki::CertSpec maker;
    maker.commonName = "Seal Maker";
    maker.serial = 10;
    auto makerX = testpki::makeSelfSigned(k.makerKey.get(), maker);
    k.makerCert = testpki::certDer(makerX.get());
    testpki::CertSpec signer;
    signer.commonName = "Zhang San";
    signer.serial = 11;
    k.signerCert = testpki::certDer(testpki::issueCert(k.signerKey.get(), signer, makerX.get(), k.makerKey.get()).get());
    signer.serial = 12;
    k.signerCert2 = testpki::certDer(testpki::issueCert(k.signerKey.get(), signer, makerX.get(), k.makerKey.get()).get());
    for (int i = 0; i < 300; ++i) k.picture.push_back(static_cast<unsigned char>(i * 7));
    k.sealSpec.pictureData = k.picture;
    k.sealSpec.makerCert = k.makerCert;
    k.sealSpec.certList = {k.signerCert};
    k.seal = testpki::makeSignedSeal(k.sealSpec, k.makerKey.get());
    return k;
  }();
  return p;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

}  // namespace sealtest
