/*
 * Checks the signers of a decoded SignedData against SM2 with SM3 and turns the outcome into a
 * Result. The octet overload of verify decodes first and hands over to the other, which settles
 * what the content is and passes it to verifySigner for one signer after another. With signed
 * attributes the signature covers those attributes, and their messageDigest ties them to the
 * content; without them it covers the content directly.
 */
#include "digitalsig.h"

#include <string>
#include <vector>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "osslptr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// SM2-1 (the digital signature of SM2), SM2 with SM3, and the bare SM2
// key identifier that some CMS writers put there as for ECDSA.
constexpr const char* kSm2Signatures[] = {"1.2.156.10197.1.301.1", "1.2.156.10197.1.501", "1.2.156.10197.1.301"};

bool isSm2Signature(const std::string& algorithm) {
  for (const char* known : kSm2Signatures)
    if (algorithm == known) return true;
  return false;
}

// An empty vector is passed as null with length 0. The length reported in n is dropped because an
// SM3 digest always has 32 octets.
Bytes sm3(const Bytes& data) {
  Bytes out(32);
  int n = 0;
  mySM3::getsm3DigestWithoutCert(data.empty() ? nullptr : data.data(), data.size(), out.data(), &n);
  return out;
}

digitalsig::Result verifySigner(const signeddata::Signer& si, const Bytes* content) {
  using digitalsig::Result;
  if (!isSm2Signature(si.signatureAlgorithm)) return Result::UnsupportedAlgorithm;

  if (si.hasSignedAttributes && !si.hasMessageDigest) return Result::NoMessageDigest;
  // Without attributes the content is itself the signed message, so there is nothing to verify
  // when it is null.
  if (!si.hasSignedAttributes && content == nullptr) return Result::ContentMissing;
  if (si.certificate.empty()) return Result::NoSignerCertificate;

  const Bytes& signedOctets = si.hasSignedAttributes ? si.signedAttributes : *content;
  if (si.hasSignedAttributes && signedOctets.empty()) return Result::Malformed;
  if (si.signature.empty() ||
      !mySM2::verifyMessage(signedOctets.data(), signedOctets.size(), si.certificate.data(), si.certificate.size(),
                            si.signature.data(), static_cast<unsigned long>(si.signature.size())))
    return Result::BadSignature;

  // The signature holds; the content must be the one it speaks of.
  if (si.hasSignedAttributes && content != nullptr && sm3(*content) != si.messageDigest)
    return Result::DigestMismatch;
  return Result::Valid;
}

}  // namespace

namespace digitalsig {

Result verify(const signeddata::SignedData& sd, const unsigned char* content, size_t contentLen) {
  OpenSslErrorMark mark;
  Bytes external;
  if (sd.detached && content != nullptr) external.assign(content, content + contentLen);
  // Embedded content wins over the caller's. For detached data, null means no content was given,
  // while a non-null pointer with contentLen 0 gives an empty vector, which is checked as an empty
  // message.
  const Bytes* signedContent = !sd.detached ? &sd.content : content != nullptr ? &external : nullptr;
  // The first signer that fails decides the result; later ones are not looked at.
  for (const signeddata::Signer& si : sd.signers) {
    const Result r = verifySigner(si, signedContent);
    if (r != Result::Valid) return r;
  }
  return Result::Valid;
}

Result verify(const unsigned char* der, size_t len, const unsigned char* content, size_t contentLen) {
  signeddata::SignedData sd;
  if (!signeddata::decode(der, len, sd)) return Result::Malformed;
  return verify(sd, content, contentLen);
}

const char* describe(Result r) {
  switch (r) {
    case Result::Valid: return "valid";
    case Result::Malformed: return "not a GM/T 0010 SignedData";
    case Result::UnsupportedAlgorithm: return "signature algorithm is not SM2";
    case Result::ContentMissing: return "detached content without signed attributes";
    case Result::NoSignerCertificate: return "no embedded certificate matches the signer";
    case Result::NoMessageDigest: return "signed attributes without one messageDigest";
    case Result::DigestMismatch: return "messageDigest differs from the content's digest";
    case Result::BadSignature: return "signature does not verify";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

}  // namespace digitalsig
