#include "testpki.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "myasn1.h"

namespace testpki {
namespace {


// Owns the OPENSSL_malloc'ed output of an i2d call as a byte vector.
template <typename T, typename Enc>
Bytes toDer(T* obj, Enc i2d) {
  if (obj == nullptr) return {};
  // The call with a null output only measures. The second call writes into memory the vector
  // already owns, so there is no OpenSSL buffer to free.
  const int len = i2d(obj, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  // i2d moves the pointer it is given past the last octet written, so it gets this copy.
  unsigned char* p = out.data();
  if (i2d(obj, &p) != len) return {};
  return out;
}

bool setString(ASN1_STRING* s, const std::string& text) {
  return myasn1::setString(s, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}
bool setBytes(ASN1_STRING* s, const Bytes& b) {
  return myasn1::setString(s, b.data(), static_cast<int>(b.size()));
}
bool setBits(ASN1_BIT_STRING* s, const unsigned char* data, size_t len) {
  return len <= INT_MAX && myasn1::setBits(s, data, static_cast<int>(len));
}
bool setOid(ASN1_OBJECT** slot, const std::string& text) {
  ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
  if (obj == nullptr) return false;
  ASN1_OBJECT_free(*slot);
  *slot = obj;
  return true;
}

// Declared ahead of its definition because buildSeal needs it.
STACK_OF(MYSES_ExtData) * buildExtDatas(const std::vector<ExtDataSpec>& specs);

// Fills a fresh seal record from a SealSpec.
MYSESealPtr buildSeal(const SealSpec& spec) {
  MYSESealPtr seal(MYSESeal_new());
  if (!seal) return nullptr;
  // MYSESeal_new has already allocated the nested records, so these pointers are borrowed from
  // seal and must not be freed separately.
  MYSES_SealInfo* info = seal->esealInfo;
  MYSES_ESPropertyInfo* prop = info->property;
  MYSES_ESPictureInfo* pic = info->picture;
  MYSES_SignInfo* sign = seal->signInfo;
  // The chain stops at the first setter that fails. What was set until then belongs to seal and
  // goes away with it.
  bool ok = setString(info->header->iid, spec.iid) && ASN1_INTEGER_set_int64(info->header->version, spec.version) &&
            setString(info->header->vid, spec.vid) && setString(info->esID, spec.esID) &&
            ASN1_INTEGER_set_int64(prop->type, spec.type) && setString(prop->name, spec.name) &&
            setString(prop->createTime, spec.createTime) && setString(prop->validStart, spec.validStart) &&
            setString(prop->validEnd, spec.validEnd) && setString(pic->type, spec.pictureType) &&
            setBytes(pic->data, spec.pictureData) && ASN1_INTEGER_set_int64(pic->width, spec.width) &&
            ASN1_INTEGER_set_int64(pic->height, spec.height) && setBytes(sign->cert, spec.makerCert) &&
            setOid(&sign->signatureAlgorithm, spec.signatureAlgorithm) &&
            setBits(sign->signData, spec.signData.data(), spec.signData.size());
  for (const Bytes& c : spec.certList) {
    if (!ok) break;
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ok = s != nullptr && setBytes(s, c) && sk_ASN1_OCTET_STRING_push(prop->certList, s) > 0;
    // A successful push hands the string to the stack. After a failure it is still ours, and it
    // may also be null, which the free function accepts.
    if (!ok) ASN1_OCTET_STRING_free(s);
  }
  // Without extDatas the slot stays null and the element is omitted. A list that is present but
  // empty gives a non-null empty stack, so the two cases stay distinct.
  if (ok && spec.extDatas) {
    info->extDatas = buildExtDatas(*spec.extDatas);
    ok = info->extDatas != nullptr;
  }
  // The explicit move is needed because a local used inside a conditional expression is not moved
  // implicitly.
  return ok ? std::move(seal) : nullptr;
}

MYTBS_SignPtr buildToSign(const SignatureSpec& spec) {
  MYTBS_SignPtr tbs(MYTBS_Sign_new());
  if (!tbs) return nullptr;
  // The seal is decoded into a record, so octets that do not parse as a MYSESeal make the whole
  // build fail. The V4 route, in contrast, nests the octets as they are.
  const unsigned char* p = spec.seal.data();
  MYSESeal* seal = spec.seal.empty() ? nullptr : d2i_MYSESeal(nullptr, &p, static_cast<long>(spec.seal.size()));
  if (seal == nullptr) return nullptr;
  // MYTBS_Sign_new put an empty seal here. It is freed before the decoded one takes its place, and
  // from then on tbs owns the decoded one.
  MYSESeal_free(tbs->eseal);
  tbs->eseal = seal;
  const bool ok =
      ASN1_INTEGER_set_int64(tbs->version, spec.version) &&
      setBits(tbs->timeInfo, reinterpret_cast<const unsigned char*>(spec.timeInfo.data()), spec.timeInfo.size()) &&
      setBits(tbs->dataHash, spec.dataHash.data(), spec.dataHash.size()) &&
      setString(tbs->propertyInfo, spec.propertyInfo) && setBytes(tbs->cert, spec.cert) &&
      setOid(&tbs->signatureAlgorithm, spec.signatureAlgorithm);
  return ok ? std::move(tbs) : nullptr;
}

// What a seal maker signs: SEQUENCE { seal information, certificate, algorithm }.
struct MakerContent {
  // The three pointers refer to parts of an existing seal record. This struct never owns them.
  MYSES_SealInfo* sealInfo;
  ASN1_OCTET_STRING* cert;
  ASN1_OBJECT* algorithm;
};
// This defines only the encoding template, without functions to create or free a MakerContent. The
// order of the entries is the order in the signed SEQUENCE, so changing it changes what the maker
// signs.
ASN1_SEQUENCE(MakerContent) = {
    ASN1_SIMPLE(MakerContent, sealInfo, MYSES_SealInfo),
    ASN1_SIMPLE(MakerContent, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MakerContent, algorithm, ASN1_OBJECT),
} static_ASN1_SEQUENCE_END(MakerContent)

int i2dX509(X509* x, unsigned char** p) { return i2d_X509(x, p); }
int i2dSig(ECDSA_SIG* s, unsigned char** p) { return i2d_ECDSA_SIG(s, p); }

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value counts as success and adds no entry. The first -1 takes the length from the
  // terminating zero, the second appends at the end, and the 0 starts a new name component, so the
  // order of calls is the order in the name.
  return value.empty() ||
         X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are made available to the extension code; there is no request, CRL or
  // configuration database behind them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the local extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// An SM2-with-SM3 digest context whose key context carries kSm2Id. The digest
// context does not own a key context set from outside, so both are kept here,
// the key context outliving the digest context.
struct Sm2Ctx {
  // Members are destroyed in reverse order of declaration, so this one has to stay before md.
  PkeyCtxPtr pctx;
  MdCtxPtr md;
};

bool sm2Init(Sm2Ctx& c, EVP_PKEY* key, bool sign) {
  c.pctx.reset(EVP_PKEY_CTX_new(key, nullptr));
  c.md.reset(EVP_MD_CTX_new());
  // The identifier enters the hash that SM2 puts before the message, so it must be in the key
  // context before the digest is initialised. 16 is its length without the terminating zero.
  if (!c.md || !c.pctx || EVP_PKEY_CTX_set1_id(c.pctx.get(), kSm2Id, 16) <= 0) return false;
  // Attaching the context before the init call makes that call use it, with its identifier,
  // instead of creating a fresh one.
  EVP_MD_CTX_set_pkey_ctx(c.md.get(), c.pctx.get());
  return (sign ? EVP_DigestSignInit(c.md.get(), nullptr, EVP_sm3(), nullptr, key)
               : EVP_DigestVerifyInit(c.md.get(), nullptr, EVP_sm3(), nullptr, key)) == 1;
}

bool signCert(X509* cert, EVP_PKEY* key) {
  Sm2Ctx c;
  // X509_sign_ctx returns the signature length, not 1, hence the test for a positive value.
  return sm2Init(c, key, true) && X509_sign_ctx(cert, c.md.get()) > 0;
}

X509Ptr makeCert(EVP_PKEY* subjectKey, const CertSpec& spec, X509* issuer, EVP_PKEY* signKey, bool ca) {
  if (subjectKey == nullptr || signKey == nullptr) return nullptr;
  X509Ptr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, which the extensions below require.
  // Validity runs from now for validDays days; a negative count such as -1 gives a certificate
  // that has already expired.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), spec.validDays, 0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), subjectKey) != 1)
    return nullptr;
  // This points into the certificate, so the entries are added in place and need no later set
  // call.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!addName(name, "C", spec.country) || !addName(name, "O", spec.organization) ||
      !addName(name, "CN", spec.commonName))
    return nullptr;
  // Without an issuer the certificate names itself. That works only because the subject has been
  // filled in above, before it is copied into the issuer field.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return nullptr;
  // The ca flag selects both extensions together: a CA may sign certificates and CRLs, an end
  // certificate may only sign data.
  if (!addExt(cert.get(), issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
      !addExt(cert.get(), issuerCert, NID_key_usage,
              ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,nonRepudiation"))
    return nullptr;
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would make the signature invalid.
  if (!signCert(cert.get(), signKey)) return nullptr;
  return cert;
}

// ---- raw DER pieces for the V4 builders, so that any octets can be nested ----

Bytes cat(std::initializer_list<Bytes> parts) {
  // An empty part adds nothing. The V4 builders use this to leave out optional elements, and
  // therefore have to check required parts for emptiness themselves.
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes bitsDer(const BitsSpec& b) {
  // The braces make a vector of one octet, the count, not a vector of that size. With value AB CD
  // and a count of 0 the element is 03 03 00 AB CD.
  Bytes content{static_cast<unsigned char>(b.unusedBits)};
  content.insert(content.end(), b.value.begin(), b.value.end());
  return derElement(V_ASN1_BIT_STRING, content);
}
// The text is copied octet for octet with no check that it suits the tag. An empty text still
// gives two octets, the tag and a zero length.
Bytes textDer(unsigned char tag, const std::string& text) { return derElement(tag, Bytes(text.begin(), text.end())); }
Bytes oidDer(const std::string& text) {
  // An identifier that cannot be read yields an empty vector, which the assemble functions turn
  // into a failure.
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(text.c_str(), 1));
  return obj ? toDer(obj.get(), [](ASN1_OBJECT* o, unsigned char** p) { return i2d_ASN1_OBJECT(o, p); }) : Bytes{};
}
Bytes integerDer(long v) {
  OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> i(ASN1_INTEGER_new());
  // Even zero encodes to three octets, 02 01 00, so an empty result can only mean failure.
  if (!i || ASN1_INTEGER_set_int64(i.get(), v) != 1) return {};
  return toDer(i.get(), [](ASN1_INTEGER* x, unsigned char** p) { return i2d_ASN1_INTEGER(x, p); });
}

using ExtDataPtr = OpenSslPtr<MYSES_ExtData, MYSES_ExtData_free>;
ExtDataPtr buildExtData(const ExtDataSpec& spec) {
  ExtDataPtr ext(MYSES_ExtData_new());
  if (!ext || !setOid(&ext->extnID, spec.extnID) || !setBytes(ext->extnValue, spec.extnValue)) return nullptr;
  // The field is a plain integer, so it is assigned directly and the value reaches the encoder
  // unchanged.
  ext->critical = spec.critical;
  return ext;
}
// A stack of fresh ExtData records for a record's extDatas slot.
STACK_OF(MYSES_ExtData) * buildExtDatas(const std::vector<ExtDataSpec>& specs) {
  STACK_OF(MYSES_ExtData)* list = sk_MYSES_ExtData_new_null();
  for (const ExtDataSpec& e : specs) {
    ExtDataPtr ext = list != nullptr ? buildExtData(e) : nullptr;
    // The record is pushed first and released after. If the push fails, ext still frees its own
    // record while the stack frees those pushed earlier, so nothing is freed twice or lost.
    if (!ext || sk_MYSES_ExtData_push(list, ext.get()) <= 0) {
      sk_MYSES_ExtData_pop_free(list, MYSES_ExtData_free);
      return nullptr;
    }
    ext.release();
  }
  return list;
}
// ExtensionDatas as DER: SEQUENCE OF ExtData.
Bytes extDatasDer(const std::vector<ExtDataSpec>& specs) {
  Bytes content;
  for (const ExtDataSpec& e : specs) {
    ExtDataPtr ext = buildExtData(e);
    const Bytes one = ext ? toDer(ext.get(), i2d_MYSES_ExtData) : Bytes{};
    // One failed record fails the whole list. An empty list is no failure: it gives 30 00, which
    // callers can tell from an empty vector.
    if (one.empty()) return {};
    content.insert(content.end(), one.begin(), one.end());
  }
  return derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, content);
}

bool setTime(ASN1_TIME* t, const std::string& text, bool utc) {
  return myasn1::setTime(t, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), utc);
}

bool setCertListV4(MYSES_ESPropertyInfoV4* prop, const SealV4Spec& spec) {
  if (spec.useCertDigests) {
    MYSES_CertDigestListV4Ptr list(sk_MYSES_CertDigestObjV4_new_null());
    for (const CertDigestSpec& d : spec.certDigests) {
      OpenSslPtr<MYSES_CertDigestObjV4, MYSES_CertDigestObjV4_free> obj(MYSES_CertDigestObjV4_new());
      if (!list || !obj || !setString(obj->type, d.type) || !setBytes(obj->value, d.value) ||
          sk_MYSES_CertDigestObjV4_push(list.get(), obj.get()) <= 0)
        return false;
      obj.release();
    }
    return list && myasn1::v4SetCertDigests(prop, list.get());
  }
  MYSES_CertInfoListV4Ptr list(sk_ASN1_OCTET_STRING_new_null());
  for (const Bytes& c : spec.certs) {
    OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> s(ASN1_OCTET_STRING_new());
    if (!list || !s || !setBytes(s.get(), c) || sk_ASN1_OCTET_STRING_push(list.get(), s.get()) <= 0) return false;
    s.release();
  }
  return list && myasn1::v4SetCerts(prop, list.get());
}

using SealInfoV4Ptr = OpenSslPtr<MYSES_SealInfoV4, MYSES_SealInfoV4_free>;
SealInfoV4Ptr buildSealInfoV4(const SealV4Spec& spec) {
  SealInfoV4Ptr info(MYSES_SealInfoV4_new());
  if (!info) return nullptr;
  MYSES_ESPropertyInfoV4* prop = info->property;
  MYSES_ESPictureInfo* pic = info->picture;
  // certListType is taken from its own field and not derived from useCertDigests, so a spec can
  // make the two disagree.
  bool ok = setString(info->header->iid, spec.iid) && ASN1_INTEGER_set_int64(info->header->version, spec.version) &&
            setString(info->header->vid, spec.vid) && setString(info->esID, spec.esID) &&
            ASN1_INTEGER_set_int64(prop->type, spec.type) && setString(prop->name, spec.name) &&
            ASN1_INTEGER_set_int64(prop->certListType, spec.certListType) && setCertListV4(prop, spec) &&
            setTime(prop->createDate, spec.createDate, spec.utcDates) &&
            setTime(prop->validStart, spec.validStart, spec.utcDates) &&
            setTime(prop->validEnd, spec.validEnd, spec.utcDates) && setString(pic->type, spec.pictureType) &&
            setBytes(pic->data, spec.pictureData) && ASN1_INTEGER_set_int64(pic->width, spec.width) &&
            ASN1_INTEGER_set_int64(pic->height, spec.height);
  if (ok && spec.extDatas) {
    info->extDatas = buildExtDatas(*spec.extDatas);
    ok = info->extDatas != nullptr;
  }
  return ok ? std::move(info) : nullptr;
}

// Takes pointers because a braced list of Bytes would copy the contents just to look at their
// sizes.
bool anyEmpty(std::initializer_list<const Bytes*> parts) {
  for (const Bytes* p : parts)
    if (p->empty()) return true;
  return false;
}

}  // namespace

Bytes derElement(unsigned char tag, const Bytes& content) {
  // The tag is a single octet, so tag numbers above 30 cannot be expressed. The caller supplies
  // the constructed bit.
  Bytes out{tag};
  const size_t n = content.size();
  // Lengths up to 127 fit in one octet. Longer ones need a first octet holding 0x80 plus the
  // number of length octets: 128 becomes 81 80.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    // The lowest octet comes out first, so each one is inserted at the front. For 300 (0x012C) the
    // loop leaves 01 2C, and the length is written as 82 01 2C. No leading zero octet arises,
    // which DER requires.
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}


PkeyPtr generateKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_SM2, nullptr));
  // Null asks EVP_PKEY_keygen to allocate the key; the returned pointer takes ownership of it.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return nullptr;
  return PkeyPtr(key);
}

Bytes publicPoint(EVP_PKEY* key) {
  if (key == nullptr) return {};
  size_t len = 0;
  // With no buffer the call reports only the size. 65 is one form octet plus two 32-octet
  // coordinates, so a compressed point of 33 octets is refused.
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len) != 1 || len != 65) return {};
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &len) != 1) return {};
  return out;
}

Bytes privateKeyToDer(EVP_PKEY* key) {
  if (key == nullptr) return {};
  return toDer(key, [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); });
}

PkeyPtr privateKeyFromDer(const Bytes& der) {
  // The decoder takes its length as a long, so the size is checked before the cast.
  if (der.empty() || der.size() > LONG_MAX) return nullptr;
  const unsigned char* p = der.data();
  // OpenSSL 3 types a key on the SM2 curve as SM2 when it reads it.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // Another key type, such as RSA, may decode without error but is refused here, and key frees it.
  if (key && !EVP_PKEY_is_a(key.get(), "SM2")) return nullptr;
  return key;
}

// The null issuer makes makeCert use the new certificate as its own issuer; the final argument
// makes it a CA.
X509Ptr makeSelfSigned(EVP_PKEY* key, const CertSpec& spec) { return makeCert(key, spec, nullptr, key, true); }

X509Ptr issueCert(EVP_PKEY* subjectKey, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey) {
  // Without this check makeCert would take the null as a request for a certificate that names
  // itself as issuer.
  if (issuer == nullptr) return nullptr;
  return makeCert(subjectKey, spec, issuer, issuerKey, false);
}

Bytes certDer(X509* cert) { return toDer(cert, i2dX509); }

X509Ptr certFromDer(const Bytes& der) {
  if (der.empty() || der.size() > LONG_MAX) return nullptr;
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes signMessage(EVP_PKEY* key, const Bytes& message) {
  if (key == nullptr) return {};
  Sm2Ctx c;
  if (!sm2Init(c, key, true)) return {};
  size_t len = 0;
  // The first call reports the largest size the signature can have, not its actual size.
  if (EVP_DigestSign(c.md.get(), nullptr, &len, message.data(), message.size()) != 1) return {};
  Bytes der(len);
  if (EVP_DigestSign(c.md.get(), der.data(), &len, message.data(), message.size()) != 1) return {};
  // The DER length varies with r and s: each takes 33 octets instead of 32 when its top bit is
  // set, so 72 is the usual upper bound. The unused tail is cut off before decoding.
  der.resize(len);
  return derToRaw(der);
}

Bytes signDigest(EVP_PKEY* key, const Bytes& digest) {
  // The input is used directly as the digest value, so no identifier or message hash is involved
  // and the length must be that of an SM3 digest.
  if (key == nullptr || digest.size() != 32) return {};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return {};
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) return {};
  der.resize(len);
  return derToRaw(der);
}

bool verifyMessage(EVP_PKEY* key, const Bytes& message, const Bytes& rs) {
  if (key == nullptr) return false;
  const Bytes der = rawToDer(rs);
  Sm2Ctx c;
  // A value that is not 64 octets long has no DER form and so counts as not verified.
  if (der.empty() || !sm2Init(c, key, false)) return false;
  // A mismatch gives 0 and an error may give a negative number; comparing with 1 makes both false.
  return EVP_DigestVerify(c.md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

Bytes derToRaw(const Bytes& der) {
  if (der.empty() || der.size() > LONG_MAX) return {};
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return {};
  Bytes out(64);
  // Each number is padded with zeros on the left to 32 octets, so s always starts at offset 32.
  // For r = 5 that means 31 zero octets and then 05. A number that needs more than 32 octets gives
  // -1 and fails. The numbers still belong to sig.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return {};
  return out;
}

Bytes rawToDer(const Bytes& rs) {
  if (rs.size() != 64) return {};
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On any failure they are still ours
  // and are freed below; after success they must not be.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  return toDer(sig.get(), i2dSig);
}

Bytes encodeSeal(const SealSpec& spec) {
  MYSESealPtr seal = buildSeal(spec);
  return seal ? toDer(seal.get(), i2d_MYSESeal) : Bytes{};
}

Bytes makerSignedContent(const SealSpec& spec) {
  // The seal is built complete, including spec.signData, but only three of its parts are encoded.
  // The result is therefore the same before and after signing.
  MYSESealPtr seal = buildSeal(spec);
  if (!seal) return {};
  // Borrows the seal's elements; the seal record keeps owning them.
  MakerContent content{seal->esealInfo, seal->signInfo->cert, seal->signInfo->signatureAlgorithm};
  // A null pointer makes ASN1_item_i2d allocate the buffer, which is why it is freed here after
  // copying, unlike in toDer.
  unsigned char* der = nullptr;
  const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(&content), &der, ASN1_ITEM_rptr(MakerContent));
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes makeSignedSeal(SealSpec spec, EVP_PKEY* makerKey) {
  const Bytes content = makerSignedContent(spec);
  if (content.empty()) return {};
  // spec is a by-value parameter, so the caller's copy keeps its old signData. encodeSeal then
  // rebuilds the seal from the same fields, which reproduces the octets just signed.
  spec.signData = signMessage(makerKey, content);
  if (spec.signData.empty()) return {};
  return encodeSeal(spec);
}

Bytes encodeToSign(const SignatureSpec& spec) {
  MYTBS_SignPtr tbs = buildToSign(spec);
  return tbs ? toDer(tbs.get(), i2d_MYTBS_Sign) : Bytes{};
}

Bytes encodeSignature(const SignatureSpec& spec) {
  MYTBS_SignPtr tbs = buildToSign(spec);
  MYSES_SignaturePtr sig(MYSES_Signature_new());
  if (!tbs || !sig || !setBits(sig->signature, spec.signature.data(), spec.signature.size())) return {};
  // The empty toSign part that came with the new record is freed before ours replaces it; release
  // hands over ownership so that it is freed once.
  MYTBS_Sign_free(sig->toSign);
  sig->toSign = tbs.release();
  return toDer(sig.get(), i2d_MYSES_Signature);
}

Bytes makeSignedSignature(SignatureSpec spec, EVP_PKEY* key) {
  // The signature field is not part of these octets, so setting it afterwards does not disturb
  // what was signed.
  const Bytes tbs = encodeToSign(spec);
  if (tbs.empty()) return {};
  spec.signature = signMessage(key, tbs);
  if (spec.signature.empty()) return {};
  return encodeSignature(spec);
}

Bytes signMessageAs(EVP_PKEY* key, const Bytes& message, bool der) {
  // If signing fails, rs is empty and rawToDer turns that into an empty result too, so both forms
  // report failure alike.
  const Bytes rs = signMessage(key, message);
  return der ? rawToDer(rs) : rs;
}

Bytes encodeSealInfoV4(const SealV4Spec& spec) {
  SealInfoV4Ptr info = buildSealInfoV4(spec);
  return info ? toDer(info.get(), i2d_MYSES_SealInfoV4) : Bytes{};
}

Bytes assembleSealV4(const Bytes& sealInfo, const Bytes& makerCert, const std::string& signAlgID,
                     const BitsSpec& signedValue) {
  const Bytes oid = oidDer(signAlgID);
  // An empty part would simply vanish when the pieces are joined, giving a well-formed SEQUENCE
  // with an element missing. The maker certificate is not checked: an empty one is written as 04
  // 00.
  if (anyEmpty({&sealInfo, &oid})) return {};
  return derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
             cat({sealInfo, derElement(V_ASN1_OCTET_STRING, makerCert), oid, bitsDer(signedValue)}));
}

Bytes encodeSealV4(const SealV4Spec& spec) {
  return assembleSealV4(encodeSealInfoV4(spec), spec.makerCert, spec.signAlgID, spec.signedValue);
}

Bytes makeSignedSealV4(SealV4Spec spec, EVP_PKEY* makerKey) {
  const Bytes info = encodeSealInfoV4(spec);
  if (info.empty()) return {};
  // Only the value is replaced; the null key case ends here as well, since signMessage returns
  // nothing for it.
  spec.signedValue.value = signMessageAs(makerKey, info, spec.derValue);
  if (spec.signedValue.value.empty()) return {};
  // The signed octets themselves are nested, not a second encoding, so signature and content
  // cannot drift apart.
  return assembleSealV4(info, spec.makerCert, spec.signAlgID, spec.signedValue);
}

Bytes encodeToSignV4(const SignatureV4Spec& spec) {
  const Bytes version = integerDer(spec.version);
  if (anyEmpty({&version, &spec.seal})) return {};
  // Stays empty when there are no extDatas, and joining the parts then leaves the element out.
  Bytes ext;
  if (spec.extDatas) {
    const Bytes list = extDatasDer(*spec.extDatas);
    if (list.empty()) return {};
    // The tag comes to A0, and the complete SEQUENCE sits inside it, as explicit tagging requires.
    // A present but empty list becomes A0 02 30 00.
    ext = derElement(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0, list);
  }
  const unsigned char timeTag = spec.utcTimeInfo ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  return derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
             cat({version, spec.seal, textDer(timeTag, spec.timeInfo), bitsDer(spec.dataHash),
                  textDer(V_ASN1_IA5STRING, spec.propertyInfo), ext}));
}

Bytes assembleSignatureV4(const Bytes& toSign, const Bytes& cert, const std::string& signatureAlgID,
                          const BitsSpec& signature, const std::optional<BitsSpec>& timeStamp) {
  const Bytes oid = oidDer(signatureAlgID);
  if (anyEmpty({&toSign, &oid})) return {};
  // A time stamp that is present but holds no octets is still written, as A0 03 03 01 00; only an
  // absent one is omitted.
  const Bytes stamp =
      timeStamp ? derElement(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0, bitsDer(*timeStamp)) : Bytes{};
  return derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
             cat({toSign, derElement(V_ASN1_OCTET_STRING, cert), oid, bitsDer(signature), stamp}));
}

Bytes encodeSignatureV4(const SignatureV4Spec& spec) {
  // A failure in encodeToSignV4 arrives as empty toSign octets, which assembleSignatureV4 rejects.
  return assembleSignatureV4(encodeToSignV4(spec), spec.cert, spec.signatureAlgID, spec.signature, spec.timeStamp);
}

Bytes makeSignedSignatureV4(SignatureV4Spec spec, EVP_PKEY* key) {
  const Bytes tbs = encodeToSignV4(spec);
  if (tbs.empty()) return {};
  spec.signature.value = signMessageAs(key, tbs, spec.derValue);
  if (spec.signature.value.empty()) return {};
  // Passes on the octets that were signed. The certificate, the algorithm and the time stamp lie
  // outside them, so changing those does not affect the signature value.
  return assembleSignatureV4(tbs, spec.cert, spec.signatureAlgID, spec.signature, spec.timeStamp);
}

}  // namespace testpki
