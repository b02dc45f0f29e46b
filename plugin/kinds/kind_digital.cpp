// Digital: the GM/T 0010 SignedData of a signature of type "Sign"
// (codec/signeddata.h, verified by crypto/digitalsig.h). It carries no seal,
// so it has no picture, no seal fields and no OES_Sign.
#include <openssl/asn1.h>

#include "dax_sm3.h"
#include "digitalsig.h"
#include "oes_common.h"
#include "rooms.h"
#include "signeddata.h"

namespace kinds {
namespace digital {
namespace {

// The entry points' code for a verification result.
int codeOf(digitalsig::Result r) {
  switch (r) {
    case digitalsig::Result::Valid: return oes::OK;
    case digitalsig::Result::Malformed:
    case digitalsig::Result::ContentMissing: return oes::BAD_SIGNATURE_DATA;
    case digitalsig::Result::UnsupportedAlgorithm: return oes::UNSUPPORTED_ALGORITHM;
    default: return oes::VERIFY_FAILED;
  }
}

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  int n = 0;
  mySM3::getsm3DigestWithoutCert(data.empty() ? nullptr : data.data(), data.size(), out.data(), &n);
  return out;
}

// The digest of the protected document, whichever layout the producer chose:
// an embedded content of 32 octets is that digest (signed directly or
// through the attributes), a longer one is the document itself; a detached
// SignedData names it by its messageDigest.
Bytes documentDigest(const signeddata::SignedData& sd) {
  if (!sd.detached) return sd.content.size() == 32 ? sd.content : sm3(sd.content);
  return sd.signers.front().messageDigest;
}

class Digital : public SignedValue {
 public:
  explicit Digital(signeddata::SignedData sd) : sd_(std::move(sd)) {}
  Kind kind() const override { return Kind::Digital; }

  int verify() const override { return codeOf(digitalsig::verify(sd_)); }

  // The first signer's elements: no seal, the signingTime text as written
  // (empty without one), the document's digest, no document property.
  bool fields(SignatureFields& out) const override {
    const signeddata::Signer& si = sd_.signers.front();
    SignatureFields f;
    f.version = sd_.version;
    f.signDateTime.assign(si.signingTime.begin(), si.signingTime.end());
    f.dataHash = documentDigest(sd_);
    f.cert = si.certificate;
    f.signMethod = si.signatureAlgorithm;
    f.signature = si.signature;
    out = std::move(f);
    return true;
  }

  int picture(Picture&) const override { return oes::BAD_SEAL_DATA; }

  SignatureFacts facts() const override {
    const signeddata::Signer& si = sd_.signers.front();
    SignatureFacts f;
    f.kind = Kind::Digital;
    f.signedOctets = si.hasSignedAttributes ? si.signedAttributes : sd_.content;
    f.value = si.signature;
    f.algorithm = si.signatureAlgorithm;
    f.signerCert = si.certificate;
    f.certificates = sd_.certificates;
    f.signingTime = Time{si.signingTime, si.signingTimeType};
    return f;
  }

 private:
  signeddata::SignedData sd_;
};

}  // namespace

// Claimed by its structure; malformed when it then does not decode.
Opened<SignedValue> openSignedValue(const unsigned char* der, long len) {
  Opened<SignedValue> opened;
  if (!signeddata::looksLikeSignedData(der, static_cast<size_t>(len))) return opened;
  opened.claimed = true;
  signeddata::SignedData sd;
  if (signeddata::decode(der, static_cast<size_t>(len), sd)) opened.object = std::make_unique<Digital>(std::move(sd));
  return opened;
}

}  // namespace digital
}  // namespace kinds
