// V1: the GM/T 0031 seal (MYSESeal) and signature (MYSES_Signature).
//
// The signer signs the DER of toSign; verification takes the re-encoding of
// what was decoded, which for DER input is the signed octets themselves. A
// new signature's value is r||s as the token gave it or, by the settings
// file, its DER form; its time is the local 13-octet text.
#include <openssl/objects.h>

#include "oes_common.h"
#include "osslptr.h"
#include "rooms.h"

namespace kinds {
namespace v1 {
namespace {

// `der`/`len`: the seal's own encoding as stored, when known (else null).
SealFacts sealFacts(const MYSESeal& s, const unsigned char* der, long len) {
  const MYSES_ESPropertyInfo* prop = s.esealInfo->property;
  SealFacts f;
  f.kind = Kind::V1;
  // The maker signs SEQUENCE { esealInfo, cert, signatureAlgorithm }: the
  // seal information as stored and the two elements of signInfo before
  // signData.
  Bytes content = storedOr<MYSES_SealInfo>(der, len, {0}, s.esealInfo, i2d_MYSES_SealInfo);
  Bytes cert, alg;
  if (!content.empty() && myasn1::encode<ASN1_OCTET_STRING>(s.signInfo->cert, i2d_ASN1_OCTET_STRING, cert) &&
      myasn1::encode<ASN1_OBJECT>(s.signInfo->signatureAlgorithm, i2d_ASN1_OBJECT, alg)) {
    content.insert(content.end(), cert.begin(), cert.end());
    content.insert(content.end(), alg.begin(), alg.end());
    f.signedOctets = derSequence(content);
  }
  f.makerSignature = storedBitsOr(der, len, {1, 2}, s.signInfo->signData);
  f.makerAlgorithm = oidText(s.signInfo->signatureAlgorithm);
  f.makerCert = bytesOf(s.signInfo->cert);
  for (int i = 0; i < sk_ASN1_OCTET_STRING_num(prop->certList); ++i)
    f.holders.certificates.push_back(bytesOf(sk_ASN1_OCTET_STRING_value(prop->certList, i)));
  f.validStart = timeOf(prop->validStart);
  f.validEnd = timeOf(prop->validEnd);
  return f;
}

// The signature around its content; the value slot is filled last.
class Draft1 : public Draft {
 public:
  Draft1(MYSES_SignaturePtr sig, Bytes tbsDer, bool derValue)
      : sig_(std::move(sig)), tbsDer_(std::move(tbsDer)), derValue_(derValue) {}
  const Bytes& toBeSigned() const override { return tbsDer_; }

  bool announce(size_t& length) override {
    return lengthWithValue<MYSES_Signature>(sig_.get(), sig_->signature, i2d_MYSES_Signature,
                                            derValue_ ? kMaxDerValue : 64, length);
  }

  bool finish(const unsigned char* rs, Bytes& der) override {
    Bytes value(rs, rs + 64);
    if (derValue_ && !rsToDer(rs, value)) return false;
    return encodeWithValue<MYSES_Signature>(sig_.get(), sig_->signature, i2d_MYSES_Signature, value, der);
  }

 private:
  MYSES_SignaturePtr sig_;
  Bytes tbsDer_;
  bool derValue_;
};

class Seal1 : public Seal, private Stored<MYSESealPtr> {
 public:
  using Stored::Stored;
  Kind kind() const override { return Kind::V1; }

  SealFields fields() const override {
    const MYSES_SealInfo* info = rec_->esealInfo;
    const MYSES_ESPropertyInfo* prop = info->property;
    SealFields f;
    f.esID = bytesOf(info->esID);
    f.name = bytesOf(prop->name);
    f.version = AsnIntegerToLong(info->header->version);
    f.vid = bytesOf(info->header->vid);
    f.type = AsnIntegerToLong(prop->type);
    f.hasHolder = sk_ASN1_OCTET_STRING_num(prop->certList) > 0;
    if (f.hasHolder) f.firstHolder = bytesOf(sk_ASN1_OCTET_STRING_value(prop->certList, 0));
    f.validStart = displayUtcTime(prop->validStart);
    f.validEnd = displayUtcTime(prop->validEnd);
    f.created = displayUtcTime(prop->createTime);
    f.signMethod = oidText(rec_->signInfo->signatureAlgorithm);
    f.makerCert = bytesOf(rec_->signInfo->cert);
    f.picture = pictureOf(info->picture);
    return f;
  }

  SealFacts facts() const override { return sealFacts(*rec_, der_, len_); }

  // toSign: version 2, the seal, the local time, the digest, the property,
  // the signer's certificate and SM2 with SM3.
  std::unique_ptr<Draft> draft(const SignRequest& r) override {
    MYTBS_SignPtr tbs(MYTBS_Sign_new());
    if (!tbs || !rec_) return nullptr;
    AsnIntegerPtr version(CharToAsnInteger("2"));
    AsnObjectPtr alg(OBJ_txt2obj(oes::kSignMethod, 1));
    if (!version || !alg) return nullptr;
    ASN1_INTEGER_free(tbs->version);
    tbs->version = version.release();
    MYSESeal_free(tbs->eseal);
    tbs->eseal = rec_.release();
    ASN1_OBJECT_free(tbs->signatureAlgorithm);
    tbs->signatureAlgorithm = alg.release();
    if (!myasn1::setBits(tbs->timeInfo, r.localTime, 13) || !myasn1::setBits(tbs->dataHash, r.digest, r.digestLen) ||
        !myasn1::setString(tbs->propertyInfo, r.property, r.propertyLen) ||
        !myasn1::setString(tbs->cert, r.cert, r.certLen))
      return nullptr;
    Bytes tbsDer;
    if (!myasn1::encode<MYTBS_Sign>(tbs.get(), i2d_MYTBS_Sign, tbsDer)) return nullptr;
    MYSES_SignaturePtr sig(MYSES_Signature_new());
    if (!sig) return nullptr;
    MYTBS_Sign_free(sig->toSign);
    sig->toSign = tbs.release();
    return std::make_unique<Draft1>(std::move(sig), std::move(tbsDer), r.derPreferred);
  }
};

class Signature1 : public SignedValue, private Stored<MYSES_SignaturePtr> {
 public:
  using Stored::Stored;
  Kind kind() const override { return Kind::V1; }

  int verify() const override {
    Bytes tbs;
    if (!myasn1::encode<MYTBS_Sign>(rec_->toSign, i2d_MYTBS_Sign, tbs)) return oes::BAD_SIGNATURE_DATA;
    return verifySm2(tbs, bytesOf(rec_->toSign->cert), bytesOf(rec_->signature));
  }

  // The seal is handed out as encoded again.
  bool fields(SignatureFields& out) const override {
    const MYTBS_Sign* tbs = rec_->toSign;
    SignatureFields f;
    if (!myasn1::encode<MYSESeal>(tbs->eseal, i2d_MYSESeal, f.seal)) return false;
    f.version = AsnIntegerToLong(tbs->version);
    f.signDateTime = bytesOf(tbs->timeInfo);
    f.dataHash = bytesOf(tbs->dataHash);
    f.property = bytesOf(tbs->propertyInfo);
    f.cert = bytesOf(tbs->cert);
    f.signMethod = oidText(tbs->signatureAlgorithm);
    f.signature = bytesOf(rec_->signature);
    out = std::move(f);
    return true;
  }

  int picture(Picture& out) const override {
    out = pictureOf(rec_->toSign->eseal->esealInfo->picture);
    return oes::OK;
  }

  SignatureFacts facts() const override {
    const MYTBS_Sign* tbs = rec_->toSign;
    SignatureFacts f;
    f.kind = Kind::V1;
    myasn1::encode<MYTBS_Sign>(tbs, i2d_MYTBS_Sign, f.signedOctets);
    f.value = bytesOf(rec_->signature);
    f.algorithm = oidText(tbs->signatureAlgorithm);
    f.signerCert = bytesOf(tbs->cert);
    // timeInfo is a BIT STRING holding the time text.
    f.signingTime = Time{textOf(tbs->timeInfo), V_ASN1_UTCTIME};
    f.hasSeal = true;
    const auto [seal, sealLen] = element({0, 1});
    f.seal = sealFacts(*tbs->eseal, seal, sealLen);
    return f;
  }
};

}  // namespace

std::unique_ptr<Seal> openSeal(const unsigned char* der, long len) {
  return sealIfDecoded<Seal1, MYSESeal, MYSESeal_free>(d2i_MYSESeal, der, len);
}

// Claimed when it decodes: nothing else tells it apart.
Opened<SignedValue> openSignedValue(const unsigned char* der, long len) {
  return claimDecoded<Signature1, MYSES_Signature, MYSES_Signature_free>(d2i_MYSES_Signature, der, len);
}

}  // namespace v1
}  // namespace kinds
