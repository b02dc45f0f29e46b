// Test PKI: the SM2 keys, X.509 certificates, electronic seals and electronic
// signatures that test tokens, tools and tests need. Everything is made with
// OpenSSL's own SM2/SM3 (identifier "1234567812345678") and encoded with the
// plug-in's myasn1 codec. Not part of the product.
//
// Every function reports failure by an empty result (null pointer, empty
// byte vector or false); none throws.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "myasn1.h"

namespace testpki {

using Bytes = std::vector<unsigned char>;

using ::PkeyPtr;
using ::X509Ptr;

constexpr char kSm2Id[] = "1234567812345678";
constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr char kSm3[] = "1.2.156.10197.1.401";

// ---- keys ----
PkeyPtr generateKey();                       // a fresh SM2 key pair
Bytes publicPoint(EVP_PKEY* key);            // 65 octets: 0x04, x, y
// The SM3 digest by OpenSSL (empty when it fails), to check the plug-in's own.
Bytes sm3(const Bytes& data);
Bytes privateKeyToDer(EVP_PKEY* key);        // PKCS#8 DER, for a token's own store
PkeyPtr privateKeyFromDer(const Bytes& der);

// ---- certificates ----
struct CertSpec {
  std::string commonName = "Test Signer";  // left out of the subject when empty
  std::string organization = "Test Organisation";
  std::string country = "CN";
  long serial = 1;
  int validDays = 3650;
};
// A self-signed certificate (a seal maker or CA).
X509Ptr makeSelfSigned(EVP_PKEY* key, const CertSpec& spec);
// A certificate for `subjectKey` issued by `issuer`/`issuerKey`. Calling it
// twice with one key gives two certificates with the same public key.
X509Ptr issueCert(EVP_PKEY* subjectKey, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey);
Bytes certDer(X509* cert);
X509Ptr certFromDer(const Bytes& der);

// ---- SM2 with OpenSSL ----
// SM2-with-SM3 signature of `message` (Z from kSm2Id) as 64 octets r||s.
Bytes signMessage(EVP_PKEY* key, const Bytes& message);
// SM2 signature of an already formed 32-octet digest e, as 64 octets r||s.
Bytes signDigest(EVP_PKEY* key, const Bytes& digest);
// OpenSSL's verification of a 64-octet r||s over `message` (Z from kSm2Id).
bool verifyMessage(EVP_PKEY* key, const Bytes& message, const Bytes& rs);
// ECDSA-Sig-Value DER <-> 64-octet r||s.
Bytes derToRaw(const Bytes& der);
Bytes rawToDer(const Bytes& rs);

// ---- electronic seal ----
// One ExtData. critical: -1 left out, 0 an explicit FALSE, 0xFF TRUE (any
// other octet is written as given).
struct ExtDataSpec {
  std::string extnID = "1.2.156.10197.6.1.4.1.1";
  int critical = -1;
  Bytes extnValue;
};
using ExtDatas = std::optional<std::vector<ExtDataSpec>>;  // nullopt: no extDatas element

struct SealSpec {
  std::string iid = "ES";
  long version = 4;
  std::string vid = "TESTVID";
  std::string esID = "1100000000001";
  long type = 1;
  std::string name = "测试专用章";
  std::vector<Bytes> certList;
  std::string createTime = "250101000000Z";  // UTCTime texts, as written
  std::string validStart = "250101000000Z";
  std::string validEnd = "301231235959Z";
  std::string pictureType = "png";
  Bytes pictureData;
  long width = 40;
  long height = 40;
  Bytes makerCert;  // DER
  std::string signatureAlgorithm = kSm2WithSm3;
  Bytes signData;  // written with every octet and a count of 0
  ExtDatas extDatas;  // the optional fifth element of the seal information
};
// DER MYSESeal of the fields as given.
Bytes encodeSeal(const SealSpec& spec);
// DER SEQUENCE { seal information, maker certificate as OCTET STRING,
// algorithm identifier }: what the seal maker signs.
Bytes makerSignedContent(const SealSpec& spec);
// Signs makerSignedContent with the maker key (SM2 with SM3, r||s) into
// spec.signData and returns the DER seal.
Bytes makeSignedSeal(SealSpec spec, EVP_PKEY* makerKey);

// ---- electronic signature ----
struct SignatureSpec {
  long version = 2;
  Bytes seal;              // DER MYSESeal, embedded as decoded
  std::string timeInfo = "250601120000Z";
  Bytes dataHash;
  std::string propertyInfo;
  Bytes cert;              // the signer's DER certificate
  std::string signatureAlgorithm = kSm2WithSm3;
  Bytes signature;         // written with every octet and a count of 0
};
// DER MYTBS_Sign: the octets that are signed.
Bytes encodeToSign(const SignatureSpec& spec);
// DER MYSES_Signature of the fields as given.
Bytes encodeSignature(const SignatureSpec& spec);
// Signs encodeToSign(spec) with `key` into spec.signature and returns the DER signature.
Bytes makeSignedSignature(SignatureSpec spec, EVP_PKEY* key);

// ---- GB/T 38540 (V4) seals and signatures ----

struct CertDigestSpec {
  std::string type = "SM3";  // PrintableString
  Bytes value;
};

// A BIT STRING as written: the value octets and the count octet before them
// (written as given, even when the low bits of the last octet are set).
// One DER element: tag octet, definite length, content.
Bytes derElement(unsigned char tag, const Bytes& content);

struct BitsSpec {
  Bytes value;
  int unusedBits = 0;
};

struct SealV4Spec {
  std::string iid = "ES";
  long version = 4;
  std::string vid = "TESTVID";
  std::string esID = "1100000000001";
  long type = 1;
  std::string name = "测试专用章";
  long certListType = 1;
  // certs form unless useCertDigests; either list may be empty.
  std::vector<Bytes> certs;
  bool useCertDigests = false;
  std::vector<CertDigestSpec> certDigests;
  std::string createDate = "20250101000000Z";  // texts as written
  std::string validStart = "20250101000000Z";
  std::string validEnd = "20301231235959Z";
  bool utcDates = false;  // write the three dates as UTCTime instead of GeneralizedTime
  std::string pictureType = "png";
  Bytes pictureData;
  long width = 40;
  long height = 40;
  ExtDatas extDatas;
  Bytes makerCert;  // DER
  std::string signAlgID = kSm2WithSm3;
  BitsSpec signedValue;
  bool derValue = true;  // makeSignedSealV4: DER SEQUENCE { r, s } or 64 octets r||s
};
// DER SES_SealInfo (V4): what the maker signs.
Bytes encodeSealInfoV4(const SealV4Spec& spec);
// SESeal (V4) of the fields as given.
Bytes encodeSealV4(const SealV4Spec& spec);
// Signs encodeSealInfoV4(spec) with the maker key into spec.signedValue
// (keeping its unusedBits) and returns the seal.
Bytes makeSignedSealV4(SealV4Spec spec, EVP_PKEY* makerKey);
// SESeal (V4) around given seal information octets (DER or not).
Bytes assembleSealV4(const Bytes& sealInfo, const Bytes& makerCert, const std::string& signAlgID,
                     const BitsSpec& signedValue);

struct SignatureV4Spec {
  long version = 4;
  Bytes seal;  // a SESeal (V4), embedded octet for octet
  std::string timeInfo = "20250601120000Z";
  bool utcTimeInfo = false;  // UTCTime instead of GeneralizedTime
  BitsSpec dataHash;
  std::string propertyInfo;
  ExtDatas extDatas;  // written as [0] EXPLICIT
  Bytes cert;         // the signer's DER certificate
  std::string signatureAlgID = kSm2WithSm3;
  BitsSpec signature;
  std::optional<BitsSpec> timeStamp;  // [0] EXPLICIT BIT STRING
  bool derValue = true;  // makeSignedSignatureV4: DER SEQUENCE { r, s } or 64 octets r||s
};
// TBS_Sign (V4): the octets that are signed.
Bytes encodeToSignV4(const SignatureV4Spec& spec);
// SES_Signature (V4) of the fields as given.
Bytes encodeSignatureV4(const SignatureV4Spec& spec);
// Signs encodeToSignV4(spec) with `key` into spec.signature (keeping its
// unusedBits) and returns the signature.
Bytes makeSignedSignatureV4(SignatureV4Spec spec, EVP_PKEY* key);
// SES_Signature (V4) around given toSign octets (DER or not).
Bytes assembleSignatureV4(const Bytes& toSign, const Bytes& cert, const std::string& signatureAlgID,
                          const BitsSpec& signature, const std::optional<BitsSpec>& timeStamp = std::nullopt);
// An SM2-with-SM3 signature of `message` as DER SEQUENCE { r, s } or 64 octets.
Bytes signMessageAs(EVP_PKEY* key, const Bytes& message, bool der);

}  // namespace testpki
