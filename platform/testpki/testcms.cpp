#include "testcms.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

namespace testpki {
namespace {

constexpr unsigned char kSequence = 0x30, kSet = 0x31, kOctetString = 0x04, kInteger = 0x02;
constexpr unsigned char kUtcTime = 0x17, kGeneralizedTime = 0x18;
constexpr unsigned char kContext0 = 0xA0;  // [0], constructed

constexpr char kAttrContentType[] = "1.2.840.113549.1.9.3";
constexpr char kAttrMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kAttrSigningTime[] = "1.2.840.113549.1.9.5";


Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns the complete element, tag and length included. The 1 makes OBJ_txt2obj accept dotted
// numbers only, not names.
Bytes oid(const std::string& text) {
  AsnObjectPtr obj(OBJ_txt2obj(text.c_str(), 1));
  if (!obj) return {};
  const int len = i2d_ASN1_OBJECT(obj.get(), nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  return i2d_ASN1_OBJECT(obj.get(), &p) == len ? out : Bytes();
}

// AlgorithmIdentifier without parameters, as the SM algorithms are written.
Bytes algorithm(const std::string& text) {
  const Bytes o = oid(text);
  return o.empty() ? Bytes() : derElement(kSequence, o);
}

Bytes attribute(const char* type, const Bytes& value) {
  return derElement(kSequence, cat({oid(type), derElement(kSet, value)}));
}

// DER orders a SET OF by the encodings of its elements, the shorter one
// compared as if padded with zero octets.
bool derLess(const Bytes& a, const Bytes& b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  // Reached when the elements differ by trailing zeros at most. Ranking the shorter first keeps
  // unequal elements from comparing as equal.
  return a.size() < b.size();
}

// Gives the content without tag and length, because makeSignedData wraps the same octets under two
// different tags.
Bytes sortedSetContent(std::vector<Bytes> elements) {
  std::sort(elements.begin(), elements.end(), derLess);
  Bytes out;
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// SEQUENCE { issuer Name, serialNumber INTEGER } of a certificate.
Bytes issuerAndSerial(const Bytes& certDerBytes) {
  X509Ptr cert = certFromDer(certDerBytes);
  if (!cert) return {};
  unsigned char* name = nullptr;
  // Given a null pointer to fill, i2d allocates the output itself, so both buffers are freed below
  // whether or not the encoding succeeded.
  const int nameLen = i2d_X509_NAME(X509_get_issuer_name(cert.get()), &name);
  unsigned char* serial = nullptr;
  const int serialLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &serial);
  Bytes out;
  if (nameLen > 0 && serialLen > 0)
    out = derElement(kSequence, cat({Bytes(name, name + nameLen), Bytes(serial, serial + serialLen)}));
  OPENSSL_free(name);
  OPENSSL_free(serial);
  return out;
}

}  // namespace

CmsSignedData makeSignedData(const CmsSpec& spec, EVP_PKEY* key) {
  CmsSignedData out;
  const Bytes ias = issuerAndSerial(spec.signerCert);
  const Bytes digestAlg = algorithm(spec.digestAlgorithm);
  const Bytes sigAlg = algorithm(spec.signatureAlgorithm);
  const Bytes contentType = oid(spec.contentType);
  // Nothing is signed when a required piece is missing; der then stays empty, which is how the
  // caller can tell.
  if (key == nullptr || ias.empty() || digestAlg.empty() || sigAlg.empty() || contentType.empty()) return out;

  Bytes attrsContent;
  if (spec.signedAttributes) {
    // A digest supplied in the spec is used as given, so it may differ from the content's.
    // Otherwise it is SM3, whatever digestAlgorithm names.
    const Bytes digest = spec.messageDigest.empty() ? sm3(spec.content) : spec.messageDigest;
    std::vector<Bytes> attrs{attribute(kAttrContentType, contentType),
                             attribute(kAttrMessageDigest, derElement(kOctetString, digest))};
    if (!spec.signingTime.empty()) {
      const Bytes t(spec.signingTime.begin(), spec.signingTime.end());
      // A UTCTime such as YYMMDDHHMMSSZ has 13 characters and a GeneralizedTime with a four-digit
      // year has 15, so the length decides the tag.
      attrs.push_back(attribute(kAttrSigningTime, derElement(t.size() < 14 ? kUtcTime : kGeneralizedTime, t)));
    }
    attrsContent = sortedSetContent(attrs);
    // CMS signs the attributes under the SET tag, although the message carries them under [0]. The
    // content must be identical in both places or the signature does not verify.
    out.signedOctets = derElement(kSet, attrsContent);
  } else {
    out.signedOctets = spec.content;
  }

  const Bytes rs = signMessage(key, out.signedOctets);
  out.signature = spec.rawSignature ? rs : rawToDer(rs);
  if (rs.empty() || out.signature.empty()) return out;

  Bytes signerInfo = cat({derElement(kInteger, {1}), ias, digestAlg});
  if (spec.signedAttributes) signerInfo = cat({signerInfo, derElement(kContext0, attrsContent)});
  signerInfo = derElement(kSequence, cat({signerInfo, sigAlg, derElement(kOctetString, out.signature)}));

  Bytes inner = contentType;
  // A detached message names the content type but leaves the content out; the signature is made
  // over the same octets either way.
  if (!spec.detached) inner = cat({inner, derElement(kContext0, derElement(kOctetString, spec.content))});
  Bytes certs = spec.embedSignerCert ? spec.signerCert : Bytes();
  for (const Bytes& c : spec.extraCerts) certs = cat({certs, c});

  const Bytes signedData =
      derElement(kSequence, cat({derElement(kInteger, {1}), derElement(kSet, digestAlg), derElement(kSequence, inner),
                                 derElement(kContext0, certs), derElement(kSet, signerInfo)}));
  // Unwrapped output is the bare SignedData, without the outer content type and its [0] wrapper.
  out.der = spec.wrapped ? derElement(kSequence, cat({oid(spec.outerType), derElement(kContext0, signedData)}))
                         : signedData;
  return out;
}

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) != 1 || n != 32) return {};
  return out;
}

}  // namespace testpki
