// Test-only helpers shared by the test folders: hex, known-answer vector
// files, the hand-made DER cases and one set of test keys and certificates.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testpki.h"

namespace support {

using Bytes = testpki::Bytes;

std::string hex(const Bytes& b);
std::string hex(const unsigned char* p, size_t n);
// Hex digits with optional spaces; an odd count or another character aborts the test.
Bytes unhex(const std::string& text);
Bytes bytes(const std::string& s);  // the octets of a text

// A seal file as the token holds it: the 4-byte little-endian data length
// `declared`, 4 bytes no reader interprets (0xEE here, so that a reader that
// did would be caught), the data.
Bytes sealFile(const Bytes& der, uint32_t declared);
inline Bytes sealFile(const Bytes& der) { return sealFile(der, static_cast<uint32_t>(der.size())); }

// One block of a vector file: "Key = value" lines, blocks separated by blank
// lines, "#" starts a comment line.
struct Vector {
  int line = 0;  // where the block starts, for messages
  std::map<std::string, std::string> fields;
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  const std::string& text(const std::string& key) const;  // aborts the test when missing
  Bytes hexBytes(const std::string& key) const;
};
// Reads a file beside the tests; fails the calling test when it cannot.
std::vector<Vector> readVectors(const std::string& path);
// Path of a file in tests/support/data.
std::string dataPath(const std::string& name);

// The hand-made DER of data/malformed.txt by name; "decodes" says whether the
// codec must accept it.
struct DerCase {
  std::string name;
  std::string what;
  bool decodes = false;
  Bytes der;
};
const std::vector<DerCase>& derCases();
Bytes derCase(const std::string& name);

// One set of keys and certificates, made once per test program: a seal maker
// (self-signed, with a common name), a signer issued by it, a second
// certificate for the signer's key, a maker certificate without a common
// name, and one seal made from them.
struct Pki {
  testpki::PkeyPtr makerKey;
  testpki::X509Ptr makerCert;
  testpki::PkeyPtr signerKey;
  testpki::X509Ptr signerCert;
  testpki::X509Ptr signerCert2;  // same key, other subject and serial
  testpki::X509Ptr makerCertNoCn;
  Bytes makerDer, signerDer, signer2Der, makerNoCnDer;
  Bytes picture;  // the seal's picture: a PNG-like blob ending in zero octets
  Bytes seal;     // sealSpec() signed by the maker, made once
};
const Pki& pki();

// A seal issued by pki()'s maker for pki()'s signer, with pki().picture.
testpki::SealSpec sealSpec();
// Each call makes a new seal (SM2 signing is randomised).
Bytes sampleSeal();
// A signature spec over pki().seal for pki()'s signer; its data hash ends in
// a zero octet, which must survive as signed.
testpki::SignatureSpec signatureSpec();
// Each call makes new SM2 signatures.
Bytes sampleSignature();

// `n` octets that do not compress (xorshift), as a scanned picture's; the
// same octets on every call.
Bytes incompressible(size_t n);

// ---- GB/T 38540 (V4) ----

// The fields of a V4 seal for pki()'s signer, issued by its maker.
testpki::SealV4Spec sealV4Spec();
// The fields of a V4 signature over `seal` (a new V4 seal signed by the maker
// when empty).
testpki::SignatureV4Spec signatureV4Spec(Bytes seal = {});

}  // namespace support
