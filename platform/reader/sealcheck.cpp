#include "sealcheck.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace sealcheck {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;

constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr char kSignerId[] = "1234567812345678";

// One DER element inside a parent's content.
struct Element {
  int tag = 0;
  bool constructed = false;
  const unsigned char* start = nullptr;    // tag octet
  const unsigned char* content = nullptr;  // first content octet
  long length = 0;                          // content length
  long total() const { return static_cast<long>(content - start) + length; }
  Bytes whole() const { return Bytes(start, start + total()); }
  Bytes value() const { return Bytes(content, content + length); }
};

// The elements directly inside [p, p+len), in order; false when they do not
// fill it exactly with definite-length universal elements.
bool children(const unsigned char* p, long len, std::vector<Element>& out) {
  out.clear();
  const unsigned char* end = p + len;
  while (p < end) {
    Element e;
    e.start = p;
    long l = 0;
    int tag = 0, cls = 0;
    const unsigned char* q = p;
    int r = ASN1_get_object(&q, &l, &tag, &cls, end - p);
    if ((r & 0x80) != 0 || r == 0x21 || cls != V_ASN1_UNIVERSAL) return false;
    e.tag = tag;
    e.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    e.content = q;
    e.length = l;
    if (l > end - q) return false;
    out.push_back(e);
    p = q + l;
  }
  return p == end;
}

bool expect(const std::vector<Element>& els, std::initializer_list<int> tags) {
  if (els.size() != tags.size()) return false;
  size_t i = 0;
  for (int t : tags) {
    if (els[i].tag != t) return false;
    if ((t == V_ASN1_SEQUENCE) != els[i].constructed) return false;
    ++i;
  }
  return true;
}

std::string oidText(const Element& e) {
  const unsigned char* p = e.start;
  ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, e.total()));
  if (!obj) return "";
  char buf[100] = {};
  OBJ_obj2txt(buf, sizeof buf, obj.get(), 1);
  return buf;
}

// The maker's signature value as DER ECDSA-Sig-Value, whichever form it came in.
bool toDerSignature(const Bytes& sig, Bytes& der) {
  BignumPtr r, s;
  if (sig.size() == 64 || sig.size() == 128) {
    const size_t half = sig.size() / 2;
    // In the 128-octet form each value sits right-aligned in 64 octets.
    for (size_t i = 0; i < half - 32; ++i)
      if (sig[i] != 0 || sig[half + i] != 0) return false;
    r.reset(BN_bin2bn(sig.data() + half - 32, 32, nullptr));
    s.reset(BN_bin2bn(sig.data() + sig.size() - 32, 32, nullptr));
  } else {
    const unsigned char* p = sig.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!parsed || p != sig.data() + sig.size()) return false;
    unsigned char* again = nullptr;
    int n = i2d_ECDSA_SIG(parsed.get(), &again);
    bool same = n == static_cast<int>(sig.size()) && std::equal(sig.begin(), sig.end(), again);
    OPENSSL_free(again);
    if (!same) return false;  // not DER
    der = sig;
    return true;
  }
  if (!r || !s) return false;
  EcdsaSigPtr es(ECDSA_SIG_new());
  if (!es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(es.get(), &out);
  if (n <= 0) return false;
  der.assign(out, out + n);
  OPENSSL_free(out);
  return true;
}

TimePtr utcTime(const Bytes& elem) {
  const unsigned char* p = elem.data();
  return TimePtr(d2i_ASN1_UTCTIME(nullptr, &p, static_cast<long>(elem.size())));
}

std::string timeText(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<size_t>(ASN1_STRING_length(t)));
}
}  // namespace

bool parseSeal(const Bytes& der, SealParts& out, std::string& error) {
  out = SealParts();
  error = "the seal is not a GM/T 0031 V1 electronic seal";
  std::vector<Element> top, seal, info, prop, list, sign;
  if (!children(der.data(), static_cast<long>(der.size()), top) || top.empty() ||
      top[0].tag != V_ASN1_SEQUENCE)
    return false;
  if (!children(top[0].content, top[0].length, seal) || !expect(seal, {V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}))
    return false;
  if (!children(seal[0].content, seal[0].length, info) ||
      !expect(info, {V_ASN1_SEQUENCE, V_ASN1_IA5STRING, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}))
    return false;
  if (!children(info[2].content, info[2].length, prop) ||
      !expect(prop, {V_ASN1_INTEGER, V_ASN1_UTF8STRING, V_ASN1_SEQUENCE, V_ASN1_UTCTIME, V_ASN1_UTCTIME,
                     V_ASN1_UTCTIME}))
    return false;
  if (!children(prop[2].content, prop[2].length, list)) return false;
  for (const Element& e : list) {
    if (e.tag != V_ASN1_OCTET_STRING || e.constructed) return false;
    out.holders.push_back(e.value());
  }
  if (!children(seal[1].content, seal[1].length, sign) ||
      !expect(sign, {V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING}))
    return false;
  if (sign[2].length < 1 || sign[2].content[0] != 0) {
    error = "the seal maker's signature is not a whole number of octets";
    return false;
  }
  out.sealInfo = seal[0].whole();
  out.makerCertElem = sign[0].whole();
  out.algorithmElem = sign[1].whole();
  out.makerCert = sign[0].value();
  out.algorithm = oidText(sign[1]);
  out.signData.assign(sign[2].content + 1, sign[2].content + sign[2].length);
  out.validStart = prop[4].whole();
  out.validEnd = prop[5].whole();
  error.clear();
  return true;
}

bool makerSignatureValid(const SealParts& seal, std::string& detail) {
  if (seal.algorithm != kSm2WithSm3) {
    detail = "the maker's algorithm " + seal.algorithm + " is not supported";
    return false;
  }
  const unsigned char* p = seal.makerCert.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(seal.makerCert.size())));
  if (!cert) {
    detail = "the maker's certificate does not decode";
    return false;
  }
  PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) {
    detail = "the maker's certificate holds no usable public key";
    return false;
  }
  Bytes sig;
  if (!toDerSignature(seal.signData, sig)) {
    detail = "the maker's signature value is neither r||s nor DER";
    return false;
  }
  // What the maker signed: SEQUENCE { esealInfo, cert, signatureAlgorithm }.
  const int inner = static_cast<int>(seal.sealInfo.size() + seal.makerCertElem.size() + seal.algorithmElem.size());
  Bytes tbs(static_cast<size_t>(ASN1_object_size(1, inner, V_ASN1_SEQUENCE)));
  unsigned char* w = tbs.data();
  ASN1_put_object(&w, 1, inner, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  tbs.resize(static_cast<size_t>(w - tbs.data()));
  tbs.insert(tbs.end(), seal.sealInfo.begin(), seal.sealInfo.end());
  tbs.insert(tbs.end(), seal.makerCertElem.begin(), seal.makerCertElem.end());
  tbs.insert(tbs.end(), seal.algorithmElem.begin(), seal.algorithmElem.end());

  MdCtxPtr md(EVP_MD_CTX_new());
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  bool ok = md && pctx &&
            EVP_PKEY_CTX_set1_id(pctx.get(), reinterpret_cast<const unsigned char*>(kSignerId), 16) > 0;
  if (ok) {
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  }
  ERR_clear_error();
  if (!ok) detail = "the seal maker's signature does not verify with the maker's certificate";
  return ok;
}

bool withinValidity(const std::string& signTime, const SealParts& seal, std::string& detail) {
  TimePtr at(ASN1_UTCTIME_new());
  TimePtr from = utcTime(seal.validStart), to = utcTime(seal.validEnd);
  if (!at || ASN1_UTCTIME_set_string(at.get(), signTime.c_str()) != 1) {
    detail = "the signing time " + signTime + " is not a time";
    return false;
  }
  if (!from || !to) {
    detail = "the seal's validity cannot be read";
    return false;
  }
  int afterStart = ASN1_TIME_compare(at.get(), from.get());
  int beforeEnd = ASN1_TIME_compare(at.get(), to.get());
  if (afterStart == -2 || beforeEnd == -2) {
    detail = "the seal's validity cannot be read";
    return false;
  }
  if (afterStart < 0 || beforeEnd > 0) {
    detail = "signed at " + signTime + ", outside the seal's validity " + timeText(from.get()) + " to " +
             timeText(to.get());
    return false;
  }
  detail = "signed at " + signTime + ", within " + timeText(from.get()) + " to " + timeText(to.get());
  return true;
}

bool isHolder(const Bytes& cert, const SealParts& seal) {
  for (const Bytes& h : seal.holders)
    if (h == cert) return true;
  return false;
}

std::string describeUnreadable(const Bytes& sig) {
  std::vector<Element> top, outer, tbs;
  if (!children(sig.data(), static_cast<long>(sig.size()), top) || top.empty() ||
      top[0].tag != V_ASN1_SEQUENCE)
    return "the signed value is damaged (not DER)";
  if (children(top[0].content, top[0].length, outer) && !outer.empty() && outer[0].tag == V_ASN1_SEQUENCE &&
      children(outer[0].content, outer[0].length, tbs) && !tbs.empty() && tbs[0].tag == V_ASN1_INTEGER &&
      tbs[0].length == 1 && tbs[0].content[0] == 4)
    return "the signed value is a GB/T 38540 electronic signature (version 4), which this seal provider cannot read";
  return "the signed value is damaged or of a layout this seal provider cannot read";
}

std::string certSubject(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0) return cn;
  char line[500] = {};
  X509_NAME_oneline(name, line, sizeof line);
  return line;
}
}  // namespace sealcheck
