// V4: the GB/T 38540 seal (MYSESealV4) and signature (MYSES_SignatureV4).
//
// Where its elements lie (the positions in the stored octets):
//   seal       {0} eSealInfo (what the maker signed), {3} signedValue
//   signature  {0} toSign (what the signer signed), {0,1} the seal,
//              {0,3} dataHash, {3} signature
// Signed octets and values are taken as stored, so what a producer wrote in
// another form than DER (or a BIT STRING count that does not fit the value)
// is checked as it was signed; only where the stored octets cannot be
// located (an indefinite length) does the re-encoding stand in. A new
// signature carries UTC GeneralizedTime, the signer's certificate outside the
// signed content, always a DER value and no time stamp.
#include <openssl/objects.h>

#include <cstring>

#include "oes_common.h"
#include "osslptr.h"
#include "rooms.h"

namespace kinds {
namespace v4 {
namespace {

// A V4 time for display: a GeneralizedTime with a four-digit year as
// YYYY-MM-DD hh:mm:ss from the digits as written (no zone applied, a fraction
// dropped); UTCTime, and GeneralizedTime written with a two-digit year (10 or
// 12 leading digits, the UTCTime forms), as the V1 times are shown.
std::string displayTime(const ASN1_TIME* t) {
  const unsigned char* text = ASN1_STRING_get0_data(t);
  const int n = ASN1_STRING_length(t);
  int digits = 0;
  while (text != nullptr && digits < n && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const bool fourDigitYear = ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME && digits != 10 && digits != 12 &&
                             digits >= 2;
  if (!fourDigitYear) return displayUtcTime(t);
  // The display routine supplies the century "20"; the one written replaces it.
  unsigned char shown[20] = {0};
  int len = 0;
  utcstringFormat(text + 2, static_cast<unsigned long long>(n - 2), shown, &len);
  if (len >= 2) {
    shown[0] = text[0];
    shown[1] = text[1];
  }
  return std::string(reinterpret_cast<const char*>(shown), static_cast<size_t>(len));
}

SealFacts sealFacts(const MYSESealV4& s, const unsigned char* der, long len) {
  const MYSES_ESPropertyInfoV4* prop = s.eSealInfo->property;
  SealFacts f;
  f.kind = Kind::V4;
  f.signedOctets = storedOr<MYSES_SealInfoV4>(der, len, {0}, s.eSealInfo, i2d_MYSES_SealInfoV4);
  f.makerSignature = storedBitsOr(der, len, {3}, s.signedValue);
  f.makerAlgorithm = oidText(s.signAlgID);
  f.makerCert = bytesOf(s.cert);
  if (MYSES_CertInfoListV4Ptr certs{myasn1::v4Certs(prop)}) {
    for (int i = 0; i < sk_ASN1_OCTET_STRING_num(certs.get()); ++i)
      f.holders.certificates.push_back(bytesOf(sk_ASN1_OCTET_STRING_value(certs.get(), i)));
  } else if (MYSES_CertDigestListV4Ptr digests{myasn1::v4CertDigests(prop)}) {
    f.holders.byDigest = true;
    for (int i = 0; i < sk_MYSES_CertDigestObjV4_num(digests.get()); ++i) {
      const MYSES_CertDigestObjV4* d = sk_MYSES_CertDigestObjV4_value(digests.get(), i);
      f.holders.digests.push_back(CertDigest{textOf(d->type), bytesOf(d->value)});
    }
  }
  f.validStart = timeOf(prop->validStart);
  f.validEnd = timeOf(prop->validEnd);
  return f;
}

// The signature around its content, with the signer's certificate and the
// algorithm; the value slot is filled last. The value is always DER.
class Draft4 : public Draft {
 public:
  Draft4(MYSES_SignatureV4Ptr sig, Bytes tbsDer) : sig_(std::move(sig)), tbsDer_(std::move(tbsDer)) {}
  const Bytes& toBeSigned() const override { return tbsDer_; }

  bool announce(size_t& length) override {
    return lengthWithValue<MYSES_SignatureV4>(sig_.get(), sig_->signature, i2d_MYSES_SignatureV4, kMaxDerValue,
                                              length);
  }

  bool finish(const unsigned char* rs, Bytes& der) override {
    Bytes value;
    return rsToDer(rs, value) &&
           encodeWithValue<MYSES_SignatureV4>(sig_.get(), sig_->signature, i2d_MYSES_SignatureV4, value, der);
  }

 private:
  MYSES_SignatureV4Ptr sig_;
  Bytes tbsDer_;
};

class Seal4 : public Seal, private Stored<MYSESealV4Ptr> {
 public:
  using Stored::Stored;
  Kind kind() const override { return Kind::V4; }

  SealFields fields() const override {
    const MYSES_SealInfoV4* info = rec_->eSealInfo;
    const MYSES_ESPropertyInfoV4* prop = info->property;
    SealFields f;
    f.esID = bytesOf(info->esID);
    f.name = bytesOf(prop->name);
    f.version = AsnIntegerToLong(info->header->version);
    f.vid = bytesOf(info->header->vid);
    f.type = AsnIntegerToLong(prop->type);
    // Holders given by certificate digests have no first certificate either.
    MYSES_CertInfoListV4Ptr holders(myasn1::v4Certs(prop));
    f.hasHolder = sk_ASN1_OCTET_STRING_num(holders.get()) > 0;
    if (f.hasHolder) f.firstHolder = bytesOf(sk_ASN1_OCTET_STRING_value(holders.get(), 0));
    f.validStart = displayTime(prop->validStart);
    f.validEnd = displayTime(prop->validEnd);
    f.created = displayTime(prop->createDate);
    f.signMethod = oidText(rec_->signAlgID);
    f.makerCert = bytesOf(rec_->cert);
    f.picture = pictureOf(info->picture);
    return f;
  }

  SealFacts facts() const override { return sealFacts(*rec_, der_, len_); }

  // toSign: version 4, the seal, the UTC time, the digest, the property; no
  // extension data.
  std::unique_ptr<Draft> draft(const SignRequest& r) override {
    MYTBS_SignV4Ptr tbs(MYTBS_SignV4_new());
    if (!tbs || !rec_ || r.utcTime == nullptr || r.utcTime[0] == '\0' || ASN1_INTEGER_set_int64(tbs->version, 4) != 1)
      return nullptr;
    MYSESealV4_free(tbs->eseal);
    tbs->eseal = rec_.release();
    if (!myasn1::setTime(tbs->timeInfo, reinterpret_cast<const unsigned char*>(r.utcTime),
                         static_cast<int>(std::strlen(r.utcTime)), false) ||
        !myasn1::setBits(tbs->dataHash, r.digest, r.digestLen) ||
        !myasn1::setString(tbs->propertyInfo, r.property, r.propertyLen))
      return nullptr;
    Bytes tbsDer;
    if (!myasn1::encode<MYTBS_SignV4>(tbs.get(), i2d_MYTBS_SignV4, tbsDer)) return nullptr;
    MYSES_SignatureV4Ptr sig(MYSES_SignatureV4_new());
    AsnObjectPtr alg(OBJ_txt2obj(oes::kSignMethod, 1));
    if (!sig || !alg || !myasn1::setString(sig->cert, r.cert, r.certLen)) return nullptr;
    MYTBS_SignV4_free(sig->toSign);
    sig->toSign = tbs.release();
    ASN1_OBJECT_free(sig->signatureAlgID);
    sig->signatureAlgID = alg.release();
    return std::make_unique<Draft4>(std::move(sig), std::move(tbsDer));
  }
};

class Signature4 : public SignedValue, private Stored<MYSES_SignatureV4Ptr> {
 public:
  using Stored::Stored;
  Kind kind() const override { return Kind::V4; }

  int verify() const override {
    const Bytes tbs = storedOr<MYTBS_SignV4>(der_, len_, {0}, rec_->toSign, i2d_MYTBS_SignV4);
    if (tbs.empty()) return oes::BAD_SIGNATURE_DATA;
    return verifySm2(tbs, bytesOf(rec_->cert), storedBitsOr(der_, len_, {3}, rec_->signature));
  }

  // The seal is handed out as the signer signed it.
  bool fields(SignatureFields& out) const override {
    const MYTBS_SignV4* tbs = rec_->toSign;
    SignatureFields f;
    f.seal = storedOr<MYSESealV4>(der_, len_, {0, 1}, tbs->eseal, i2d_MYSESealV4);
    if (f.seal.empty()) return false;
    f.version = AsnIntegerToLong(tbs->version);
    f.signDateTime = bytesOf(tbs->timeInfo);
    f.dataHash = storedBitsOr(der_, len_, {0, 3}, tbs->dataHash);
    f.property = bytesOf(tbs->propertyInfo);
    f.cert = bytesOf(rec_->cert);
    f.signMethod = oidText(rec_->signatureAlgID);
    f.signature = storedBitsOr(der_, len_, {3}, rec_->signature);
    out = std::move(f);
    return true;
  }

  int picture(Picture& out) const override {
    out = pictureOf(rec_->toSign->eseal->eSealInfo->picture);
    return oes::OK;
  }

  SignatureFacts facts() const override {
    const MYTBS_SignV4* tbs = rec_->toSign;
    SignatureFacts f;
    f.kind = Kind::V4;
    f.signedOctets = storedOr<MYTBS_SignV4>(der_, len_, {0}, tbs, i2d_MYTBS_SignV4);
    f.value = storedBitsOr(der_, len_, {3}, rec_->signature);
    f.algorithm = oidText(rec_->signatureAlgID);
    f.signerCert = bytesOf(rec_->cert);
    f.signingTime = timeOf(tbs->timeInfo);
    f.hasSeal = true;
    const auto [seal, sealLen] = element({0, 1});
    f.seal = sealFacts(*tbs->eseal, seal, sealLen);
    return f;
  }
};

}  // namespace

std::unique_ptr<Seal> openSeal(const unsigned char* der, long len) {
  return sealIfDecoded<Seal4, MYSESealV4, MYSESealV4_free>(d2i_MYSESealV4, der, len);
}

// Claimed when it decodes: nothing else tells it apart.
Opened<SignedValue> openSignedValue(const unsigned char* der, long len) {
  return claimDecoded<Signature4, MYSES_SignatureV4, MYSES_SignatureV4_free>(d2i_MYSES_SignatureV4, der, len);
}

}  // namespace v4
}  // namespace kinds
