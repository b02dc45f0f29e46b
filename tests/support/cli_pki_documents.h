// Signed values over the PKI of make_test_pki.sh (cli_pki.h), as the trust
// tests and the trust benchmark verify them: a V1 seal and signature, and a
// V4 signature, each of a signer and a seal maker of that PKI.
#pragma once

#include <functional>
#include <string>

#include "cli_pki.h"
#include "testpki.h"

namespace support {

using Bytes = testpki::Bytes;

inline const Bytes kPicture = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 0};

using SealEdit = std::function<void(testpki::SealSpec&)>;
using SealV4Edit = std::function<void(testpki::SealV4Spec&)>;

// A V1 seal of `maker` for `signer`, valid 2025 to 2030; `afterSigning`
// changes it after the maker signed.
inline Bytes sealV1(const std::string& signer, const std::string& maker, const SealEdit& edit = {},
                    const SealEdit& afterSigning = {}) {
  testpki::SealSpec s;
  s.certList = {cliPki().cert(signer)};
  s.makerCert = cliPki().cert(maker);
  s.validStart = "250101000000Z";
  s.validEnd = "301231235959Z";
  s.pictureData = kPicture;
  if (edit) edit(s);
  testpki::PkeyPtr key = cliPki().key(maker);
  s.signData = testpki::rawToDer(testpki::signMessage(key.get(), testpki::makerSignedContent(s)));
  if (afterSigning) afterSigning(s);
  return testpki::encodeSeal(s);
}

// A V1 signature by `signer` over `seal`, signed at 2025-06-01 12:00 (local time).
inline Bytes signatureV1(const std::string& signer, const Bytes& seal, const std::string& time = "250601120000Z") {
  testpki::SignatureSpec g;
  g.seal = seal;
  g.timeInfo = time;
  g.dataHash = Bytes(32, 0x11);
  g.propertyInfo = "/Doc_0/Signs";
  g.cert = cliPki().cert(signer);
  testpki::PkeyPtr key = cliPki().key(signer);
  return testpki::makeSignedSignature(g, key.get());
}

inline Bytes v1(const std::string& signer = "signer", const std::string& maker = "maker", const SealEdit& edit = {}) {
  return signatureV1(signer, sealV1(signer, maker, edit));
}

// A V4 signature by `signer` over a seal of `maker`, signed at `time` (GeneralizedTime as written).
inline Bytes v4(const std::string& signer = "signer", const std::string& maker = "maker", const SealV4Edit& edit = {},
                const std::string& time = "20250601120000Z") {
  testpki::SealV4Spec s;
  s.certs = {cliPki().cert(signer)};
  s.makerCert = cliPki().cert(maker);
  s.validStart = "20250101000000Z";
  s.validEnd = "20301231235959Z";
  s.pictureData = kPicture;
  if (edit) edit(s);
  testpki::PkeyPtr makerKey = cliPki().key(maker);
  testpki::SignatureV4Spec g;
  g.seal = testpki::makeSignedSealV4(s, makerKey.get());
  g.timeInfo = time;
  g.dataHash.value = Bytes(32, 0x22);
  g.propertyInfo = "/Doc_0/Signs";
  g.cert = cliPki().cert(signer);
  testpki::PkeyPtr key = cliPki().key(signer);
  return testpki::makeSignedSignatureV4(g, key.get());
}

}  // namespace support
