/*
 * Takes stored electronic seals and signature values apart and checks them with OpenSSL. parseSeal
 * and parseSignedValue fill SealParts and SignedValue, and the check functions then work on those
 * fields, so a parse has to succeed before a check means anything. A signature value is sorted by
 * its structure first and handed to the parser of that kind; a BER digital signature is rewritten
 * in definite form beforehand. Covered octets are copied as stored, apart from two tags or headers
 * that the signer saw differently. Failure is a false return plus a text.
 */
#include "sealcheck.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "der.h"
#include "osslptr.h"

namespace sealcheck {
namespace {


using der::Element;

constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr char kSm2Sign[] = "1.2.156.10197.1.301.1";
// Sixteen characters, and sm2VerifyDer passes that length as a literal 16, so the two change
// together. SM2 hashes the identifier in ahead of the message; a value made with another
// identifier does not verify.
constexpr char kSignerId[] = "1234567812345678";
constexpr char kMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";

// Null when the bytes do not decode, which the callers test. d2i_X509 advances the pointer it is
// given, hence the local p.
X509Ptr certOf(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A signature value as DER ECDSA-Sig-Value, whichever form it came in.
bool toDerSignature(const Bytes& sig, Bytes& out) {
  BnPtr r, s;
  // The size picks the form: 64 or 128 octets are raw r and s, any other size has to be DER. Two
  // 32-octet integers in DER usually take 70 to 72 octets.
  if (sig.size() == 64 || sig.size() == 128) {
    // With 64 octets half is 32 and the padding loop does not run. With 128 octets half is 64:
    // octets 0 to 31 and 64 to 95 must be zero, r is read from 32 to 63 and s from 96 to 127.
    const size_t half = sig.size() / 2;
    // In the 128-octet form each value sits right-aligned in 64 octets.
    for (size_t i = 0; i < half - 32; ++i)
      if (sig[i] != 0 || sig[half + i] != 0) return false;
    r.reset(BN_bin2bn(sig.data() + half - 32, 32, nullptr));
    s.reset(BN_bin2bn(sig.data() + sig.size() - 32, 32, nullptr));
  } else {
    const unsigned char* p = sig.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    // The parser has to stop exactly at the end, so octets after the SEQUENCE are refused.
    if (!parsed || p != sig.data() + sig.size()) return false;
    unsigned char* again = nullptr;
    // d2i also takes some BER forms. Encoding the parsed value again and comparing it octet by
    // octet lets only the DER form through.
    int n = i2d_ECDSA_SIG(parsed.get(), &again);
    bool same = n == static_cast<int>(sig.size()) && std::equal(sig.begin(), sig.end(), again);
    OPENSSL_free(again);
    if (!same) return false;  // not DER
    out = sig;
    return true;
  }
  if (!r || !s) return false;
  EcdsaSigPtr es(ECDSA_SIG_new());
  // On success ECDSA_SIG_set0 takes over r and s, so both are released below to prevent a second
  // free. On failure they still belong to the BnPtr objects, which free them.
  if (!es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  unsigned char* buf = nullptr;
  int n = i2d_ECDSA_SIG(es.get(), &buf);
  if (n <= 0) return false;
  out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return true;
}

// A time text as the wall-clock time it gives: year, month, day, hour,
// minute, second. Digits first (10, 12 or 14 of them; fewer than 14 means a
// two-digit year), then optional fractions and a zone, which is not applied.
bool wallClock(const std::string& text, std::array<int, 6>& out) {
  // Only the leading run of digits counts: "2024-05-06" yields four digits and is refused, while
  // "20240506070809.5Z" yields fourteen and is read.
  std::string digits;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    else break;
  }
  auto at = [&](size_t i, size_t n) { return std::stoi(digits.substr(i, n)); };
  size_t i = 0;
  if (digits.size() == 14) {
    out[0] = at(0, 4);
    i = 4;
  } else if (digits.size() == 12 || digits.size() == 10) {
    const int yy = at(0, 2);
    // Two-digit years turn at 50, as in X.509 certificates: 49 becomes 2049 and 50 becomes 1950.
    out[0] = yy < 50 ? 2000 + yy : 1900 + yy;
    i = 2;
  } else {
    return false;
  }
  // From here i stands at the month, whichever year form came before. "240506070809Z" gives i = 2
  // and reads 5, 6, 7, 8, 9.
  out[1] = at(i, 2);
  out[2] = at(i + 2, 2);
  out[3] = at(i + 4, 2);
  out[4] = at(i + 6, 2);
  // Ten digits after the year mean that seconds are present (14 - 4 or 12 - 2). A ten-digit text
  // has eight left and gets 0 seconds.
  out[5] = digits.size() - i >= 10 ? at(i + 8, 2) : 0;
  return out[1] >= 1 && out[1] <= 12 && out[2] >= 1 && out[2] <= 31 && out[3] <= 24 && out[4] <= 59 && out[5] <= 60;
}

// Case, hyphens and spaces are dropped before comparing, so "SHA-256" and "sha256" are the same
// name; dots stay, so dotted identifiers match too. Null means an unknown type, which isHolder
// reports.
const EVP_MD* digestNamed(const std::string& type) {
  std::string t;
  for (char c : type)
    if (c != '-' && c != ' ') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "sm3" || t == "1.2.156.10197.1.401") return EVP_sm3();
  if (t == "sha1" || t == "1.3.14.3.2.26") return EVP_sha1();
  if (t == "sha256" || t == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  return nullptr;
}

// The buffer starts at the largest digest size and is cut to the n octets written. The result is
// empty when the digest fails.
Bytes digestWith(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

// The holder list: a SEQUENCE OF OCTET STRING (certificates) or of
// SEQUENCE { type PrintableString, value OCTET STRING } (their digests),
// told apart by its elements, whatever certListType says.
bool readHolders(const Element& list, SealParts& out) {
  // Results are appended to out, so the caller starts from a fresh SealParts. Each element is
  // judged by itself, which lets certificates and digests share one list; one element of any other
  // form fails the whole list.
  std::vector<Element> items;
  if (!list.is(V_ASN1_SEQUENCE) || !der::children(list, items)) return false;
  for (const Element& e : items) {
    std::vector<Element> pair;
    if (e.is(V_ASN1_OCTET_STRING) && !e.constructed) {
      out.holders.push_back(e.value());
    } else if (e.is(V_ASN1_SEQUENCE) && der::children(e, pair) && pair.size() == 2 &&
               pair[0].cls == 0 && pair[1].is(V_ASN1_OCTET_STRING)) {
      out.holderDigests.push_back({pair[0].text(), pair[1].value()});
    } else {
      return false;
    }
  }
  return true;
}

// Looks at the tag alone; whether the text is a readable time is decided later, in wallClock.
bool isTime(const Element& e) { return e.is(V_ASN1_UTCTIME) || e.is(V_ASN1_GENERALIZEDTIME); }

// SES_SealInfo / esealInfo: header, esID, property, picture, extDatas?
bool readSealInfo(const Element& info, SealParts& out) {
  std::vector<Element> parts, prop;
  if (!der::children(info, parts) || parts.size() < 4 || parts.size() > 5 ||
      !der::shaped(parts, {V_ASN1_SEQUENCE, V_ASN1_IA5STRING, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}))
    return false;
  if (!der::children(parts[2], prop)) return false;
  // V1: type, name, certList, three times; V4: type, name, certListType, certList, three times.
  size_t list = 2;
  // The element count decides here, independently of the outer layout. With six elements the list
  // is prop[2] and the times are prop[3] to prop[5]; with seven everything after the name moves up
  // by one.
  if (prop.size() == 7 && prop[2].is(V_ASN1_INTEGER)) list = 3;
  else if (prop.size() != 6) return false;
  if (!prop[0].is(V_ASN1_INTEGER) || !prop[1].is(V_ASN1_UTF8STRING) || !readHolders(prop[list], out)) return false;
  for (size_t i = list + 1; i < prop.size(); ++i)
    if (!isTime(prop[i])) return false;
  std::vector<Element> picture;
  // The picture is optional for the checks: when it has another shape, out.picture stays empty and
  // the seal is still accepted.
  if (der::children(parts[3], picture) && picture.size() >= 2 && picture[1].is(V_ASN1_OCTET_STRING))
    out.picture = picture[1].value();
  // The first of the three times, prop[list + 1], is passed over; the second and third bound the
  // validity. For six elements these are prop[4] and prop[5].
  out.validStart = prop[list + 2].text();
  out.validEnd = prop[list + 3].text();
  return true;
}

// Expects a DER signature value, which toDerSignature supplies, and an SM2 key.
bool sm2VerifyDer(EVP_PKEY* key, const Bytes& message, const Bytes& sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx.get(), reinterpret_cast<const unsigned char*>(kSignerId), 16) > 0;
  if (ok) {
    // The identifier must be in the key context before the verification starts, because the hash
    // begins with a value derived from it and the public key. The digest context does not take
    // ownership of pctx, so the smart pointer still frees it.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  }
  return ok;
}
}  // namespace

Bytes sm3(const Bytes& data) { return digestWith(EVP_sm3(), data); }

bool sm2Verify(const Bytes& cert, const Bytes& message, const Bytes& value) {
  X509Ptr x = certOf(cert);
  PkeyPtr key(x ? X509_get_pubkey(x.get()) : nullptr);
  Bytes sig;
  // The conditions run left to right, so a certificate that does not decode or a key of another
  // type stops the check before any signature work.
  const bool ok = key && EVP_PKEY_is_a(key.get(), "SM2") && toDerSignature(value, sig) && sm2VerifyDer(key.get(), message, sig);
  // Failed decoding leaves entries in OpenSSL's per-thread error queue; clearing it keeps them
  // from being taken for the cause of a later failure elsewhere.
  ERR_clear_error();
  return ok;
}

bool parseSeal(const Bytes& bytes, SealParts& out, std::string& error) {
  out = SealParts();
  // Set in advance so that every early return below carries a reason; it is cleared once
  // everything has been read.
  error = "the seal is neither a GM/T 0031 V1 nor a GB/T 38540 V4 electronic seal";
  Element top;
  std::vector<Element> seal, sign;
  if (!der::first(bytes, top) || !top.is(V_ASN1_SEQUENCE) || !der::children(top, seal)) return false;
  // Points into seal or sign, which is why both vectors are declared outside the branches.
  const Element* bitsEl = nullptr;
  if (seal.size() == 2 && der::shaped(seal, {V_ASN1_SEQUENCE, V_ASN1_SEQUENCE})) {
    // V1: the maker signed SEQUENCE { esealInfo, cert, algorithm }.
    if (!der::children(seal[1], sign) || sign.size() != 3 ||
        !der::shaped(sign, {V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING}))
      return false;
    out.layout = 1;
    // These three elements do not lie side by side under one header in the seal, so the signed
    // SEQUENCE is put together here from their stored octets and a newly built header.
    const Bytes info = seal[0].whole(), cert = sign[0].whole(), alg = sign[1].whole();
    const int inner = static_cast<int>(info.size() + cert.size() + alg.size());
    // ASN1_object_size gives header and content together, which is more than the header needs; the
    // resize below cuts the rest. For inner = 1000 the header is 30 82 03 E8, so head ends up with
    // 4 octets.
    Bytes head(static_cast<size_t>(ASN1_object_size(1, inner, V_ASN1_SEQUENCE)));
    unsigned char* w = head.data();
    ASN1_put_object(&w, 1, inner, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    head.resize(static_cast<size_t>(w - head.data()));
    out.makerSigned = head;
    for (const Bytes* b : {&info, &cert, &alg}) out.makerSigned.insert(out.makerSigned.end(), b->begin(), b->end());
    out.makerCert = sign[0].value();
    out.algorithm = der::oid(sign[1]);
    bitsEl = &sign[2];
  } else if (seal.size() == 4 &&
             der::shaped(seal, {V_ASN1_SEQUENCE, V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING})) {
    // V4: the maker signed eSealInfo as stored.
    out.layout = 4;
    out.makerSigned = seal[0].whole();
    out.makerCert = seal[1].value();
    out.algorithm = der::oid(seal[2]);
    bitsEl = &seal[3];
  } else {
    return false;
  }
  if (!readSealInfo(seal[0], out) || !der::bits(*bitsEl, out.signData)) return false;
  error.clear();
  return true;
}

bool makerSignatureValid(const SealParts& seal, std::string& detail) {
  // The tests run from algorithm to certificate to value form to signature, so detail names the
  // first one that fails. A true result says that the value fits the certificate the seal itself
  // carries.
  if (seal.algorithm != kSm2WithSm3) {
    detail = "the maker's algorithm " + seal.algorithm + " is not supported";
    return false;
  }
  X509Ptr cert = certOf(seal.makerCert);
  if (!cert) {
    detail = "the maker's certificate does not decode";
    return false;
  }
  Bytes sig;
  if (!toDerSignature(seal.signData, sig)) {
    detail = "the maker's signature value is neither r||s nor DER";
    return false;
  }
  if (!sm2Verify(seal.makerCert, seal.makerSigned, seal.signData)) {
    detail = "the seal maker's signature does not verify with the maker's certificate";
    return false;
  }
  return true;
}

bool withinValidity(const std::string& signTime, const SealParts& seal, std::string& detail) {
  std::array<int, 6> at{}, from{}, to{};
  if (!wallClock(signTime, at)) {
    detail = "the signing time " + signTime + " is not a time";
    return false;
  }
  if (!wallClock(seal.validStart, from) || !wallClock(seal.validEnd, to)) {
    detail = "the seal's validity cannot be read";
    return false;
  }
  // Arrays compare element by element from the year down, which is the order of time. Both ends
  // are included: a signing time of 20250101000000Z equals an end of 250101000000Z and passes.
  if (at < from || at > to) {
    detail = "signed at " + signTime + ", outside the seal's validity " + seal.validStart + " to " + seal.validEnd;
    return false;
  }
  // Filled on success as well, so a report can show the times that were compared.
  detail = "signed at " + signTime + ", within " + seal.validStart + " to " + seal.validEnd;
  return true;
}

bool isHolder(const Bytes& cert, const SealParts& seal, std::string& detail) {
  for (const Bytes& h : seal.holders)
    if (h == cert) return true;
  // An unknown digest type does not end the search, since a later entry may still match. The types
  // are collected and named only when no holder was found.
  std::string unknown;
  for (const SealParts::CertDigest& d : seal.holderDigests) {
    const EVP_MD* md = digestNamed(d.type);
    if (md == nullptr) {
      unknown += (unknown.empty() ? "" : ", ") + d.type;
      continue;
    }
    if (digestWith(md, cert) == d.value) return true;
  }
  detail = "the signer's certificate is not among the seal's holders";
  if (!unknown.empty()) detail += " (holder digests of unknown type: " + unknown + ")";
  return false;
}

namespace {
bool looksLikeSignedData(const std::vector<Element>& top) {
  // Either a ContentInfo (identifier and [0] wrapper) or, in the line below, a SignedData standing
  // without one. parseDigital accepts the same two forms.
  if (top.size() == 2 && top[0].is(V_ASN1_OBJECT) && top[1].isContext(0) && top[1].constructed) return true;
  return top.size() >= 4 && top[0].is(V_ASN1_INTEGER) && top[1].is(V_ASN1_SET);
}

bool parseV1(const std::vector<Element>& top, SignedValue& out) {
  std::vector<Element> tbs;
  if (!der::children(top[0], tbs) || tbs.size() != 7 ||
      !der::shaped(tbs, {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_BIT_STRING, V_ASN1_BIT_STRING, V_ASN1_IA5STRING,
                         V_ASN1_OCTET_STRING, V_ASN1_OBJECT}))
    return false;
  // V1 keeps the time in a BIT STRING, so its octets are unpacked first and then taken over as
  // text.
  Bytes time;
  out.seal = tbs[1].whole();
  out.property = tbs[4].text();
  out.cert = tbs[5].value();
  out.signedOctets = top[0].whole();
  if (!der::bits(tbs[2], time) || !der::bits(tbs[3], out.dataHash) || !der::bits(top[1], out.signature)) return false;
  out.time.assign(time.begin(), time.end());
  return true;
}

// Unlike V1, the certificate (top[1]) stands outside the signed part top[0]. The optional [0]
// elements at the end of either level are accepted but not read. classifyDer has already made sure
// that top has four or five elements.
bool parseV4(const std::vector<Element>& top, SignedValue& out) {
  std::vector<Element> tbs;
  if (!der::children(top[0], tbs) || tbs.size() < 5 || tbs.size() > 6 || !tbs[0].is(V_ASN1_INTEGER) ||
      !tbs[1].is(V_ASN1_SEQUENCE) || !isTime(tbs[2]) || !tbs[3].is(V_ASN1_BIT_STRING) || !tbs[4].is(V_ASN1_IA5STRING) ||
      (tbs.size() == 6 && !tbs[5].isContext(0)))
    return false;
  if (top.size() == 5 && !top[4].isContext(0)) return false;
  out.seal = tbs[1].whole();
  out.time = tbs[2].text();
  out.property = tbs[4].text();
  out.cert = top[1].value();
  out.signedOctets = top[0].whole();
  return der::bits(tbs[3], out.dataHash) && der::bits(top[3], out.signature);
}

// The certificate of the SignedData that the signer information names.
Bytes signerCertificate(const Element* certs, const Element& sid) {
  // Empty when no carried certificate matches; the signature still parses, with an empty cert. The
  // signer is named either by issuer and serial number or by a [0] subject key identifier.
  std::vector<Element> list, ias;
  if (certs == nullptr || !der::children(*certs, list)) return {};
  X509NamePtr issuer;
  AsnIntegerPtr serial;
  if (sid.is(V_ASN1_SEQUENCE) && der::children(sid, ias) && ias.size() == 2) {
    const unsigned char* p = ias[0].start;
    // The length is total(), header included, because d2i reads the whole element.
    issuer.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(ias[0].total())));
    p = ias[1].start;
    serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(ias[1].total())));
  }
  for (const Element& c : list) {
    X509Ptr x = certOf(c.whole());
    if (!x) continue;
    bool match = false;
    if (issuer && serial) {
      match = X509_NAME_cmp(X509_get_issuer_name(x.get()), issuer.get()) == 0 &&
              ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), serial.get()) == 0;
    } else if (sid.isContext(0)) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
      match = ski != nullptr && static_cast<size_t>(ASN1_STRING_length(ski)) == sid.length &&
              std::equal(sid.content, sid.content + sid.length, ASN1_STRING_get0_data(ski));
    }
    if (match) return c.whole();
  }
  return {};
}

bool parseDigital(const std::vector<Element>& top, SignedValue& out, std::string& error) {
  std::vector<Element> sd;
  if (top.size() == 2 && top[0].is(V_ASN1_OBJECT)) {
    std::vector<Element> inner;
    const std::string type = der::oid(top[0]);
    // Either identifier is accepted for the wrapper; a different one is reported by its dotted
    // form.
    if (type != "1.2.156.10197.6.1.4.2.2" && type != "1.2.840.113549.1.7.2") {
      error = "its content type " + type + " is not a SignedData";
      return false;
    }
    if (!der::children(top[1], inner) || inner.size() != 1 || !inner[0].is(V_ASN1_SEQUENCE) ||
        !der::children(inner[0], sd))
      return false;
  } else {
    sd = top;
  }
  // version, digestAlgorithms, contentInfo, [0] certificates?, [1] crls?, signerInfos
  if (sd.size() < 4 || !der::shaped(sd, {V_ASN1_INTEGER, V_ASN1_SET, V_ASN1_SEQUENCE}) || !sd.back().is(V_ASN1_SET))
    return false;
  const Element* certs = nullptr;
  // The bound i + 1 leaves out the last element, the signer infos. Anything between that is not
  // [0] is passed over. certs points into sd, so sd must stay unchanged from here on.
  for (size_t i = 3; i + 1 < sd.size(); ++i)
    if (sd[i].isContext(0)) certs = &sd[i];
  std::vector<Element> ci, wrapped, signers, si;
  if (!der::children(sd[2], ci) || ci.empty() || !ci[0].is(V_ASN1_OBJECT)) return false;
  // A single element means the content is kept elsewhere; hasContent then stays false.
  if (ci.size() == 2) {
    if (!ci[1].isContext(0) || !der::children(ci[1], wrapped) || wrapped.size() != 1 ||
        !wrapped[0].is(V_ASN1_OCTET_STRING))
      return false;
    out.hasContent = true;
    out.content = wrapped[0].value();
  }
  if (!der::children(sd.back(), signers) || signers.empty() || !der::children(signers[0], si) || si.size() < 5)
    return false;
  // version, sid, digestAlgorithm, [0] signedAttrs?, signatureAlgorithm, signature, [1]?
  size_t i = 3;
  // si has at least five elements here, so si[3] exists. It is either the signed attributes or
  // already the signature algorithm.
  if (si[3].isContext(0)) {
    out.signedAttributes = true;
    // Stored under the context tag [0] but signed under the SET tag. Only the first octet differs;
    // length and content stay as they are.
    out.signedOctets = si[3].whole();
    out.signedOctets[0] = 0x31;  // signed as the SET OF it is
    std::vector<Element> attrs;
    if (!der::children(si[3], attrs)) return false;
    int digests = 0;
    for (const Element& a : attrs) {
      std::vector<Element> av, vals;
      if (!der::children(a, av) || av.size() != 2 || !der::children(av[1], vals) || vals.size() != 1) return false;
      const std::string type = der::oid(av[0]);
      if (type == kMessageDigest) {
        out.dataHash = vals[0].value();
        ++digests;
      } else if (type == kSigningTime && isTime(vals[0])) {
        out.time = vals[0].text();
      }
    }
    // With none, there would be no hash to compare with the document; with two, the later would
    // have overwritten the earlier.
    if (digests != 1) {
      error = "its signed attributes hold " + std::to_string(digests) + " messageDigest values, not one";
      return false;
    }
    ++i;
  } else {
    // For content kept elsewhere this is empty, and the caller has to supply the signed octets
    // itself.
    out.signedOctets = out.content;
  }
  // With attributes i is 4, so algorithm and value are si[4] and si[5]; without them si[3] and
  // si[4]. The size test comes first because five elements with attributes leave no si[5].
  if (i + 1 >= si.size() || !si[i].is(V_ASN1_SEQUENCE) || !si[i + 1].is(V_ASN1_OCTET_STRING)) return false;
  std::vector<Element> alg;
  if (!der::children(si[i], alg) || alg.empty()) return false;
  const std::string algorithm = der::oid(alg[0]);
  if (algorithm != kSm2Sign && algorithm != kSm2WithSm3) {
    error = "its signature algorithm " + algorithm + " is not SM2";
    return false;
  }
  out.signature = si[i + 1].value();
  out.cert = signerCertificate(certs, si[1]);
  return true;
}
}  // namespace

namespace {
// Structure is tried before size: 64 octets count as a bare r||s value only when no known layout
// fits. Two INTEGERs are the DER form of such a value.
Kind classifyDer(const Bytes& value) {
  Element top;
  std::vector<Element> els;
  if (!der::first(value, top) || !top.is(V_ASN1_SEQUENCE) || !der::children(top, els))
    return value.size() == 64 ? Kind::BareValue : Kind::Unknown;
  if (els.size() == 2 && els[0].is(V_ASN1_INTEGER) && els[1].is(V_ASN1_INTEGER)) return Kind::BareValue;
  if (els.size() == 2 && der::shaped(els, {V_ASN1_SEQUENCE, V_ASN1_BIT_STRING})) return Kind::SealV1;
  if ((els.size() == 4 || els.size() == 5) &&
      der::shaped(els, {V_ASN1_SEQUENCE, V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING}))
    return Kind::SealV4;
  if (looksLikeSignedData(els)) return Kind::Digital;
  return value.size() == 64 ? Kind::BareValue : Kind::Unknown;
}

// Digital signatures may come in BER (indefinite lengths, as streaming
// PKCS#7 writers make them); the reader walks their definite form. Only
// digital signatures: a seal signature is over its stored octets.
bool asDigital(const Bytes& value, Bytes& definite) {
  Element top;
  // False does not mean "not digital": a value whose first element fills it completely needs no
  // rewriting, and classifyDer judges it directly. 64 octets are left alone as a possible bare
  // value.
  if (value.size() == 64 || (der::first(value, top) && top.total() == value.size())) return false;
  return der::definite(value, definite) && classifyDer(definite) == Kind::Digital;
}
}  // namespace

Kind classify(const Bytes& value) {
  Bytes definite;
  if (asDigital(value, definite)) return Kind::Digital;
  return classifyDer(value);
}

bool parseSignedValue(const Bytes& stored, SignedValue& out, std::string& error) {
  out = SignedValue();
  Bytes definite;
  // value may refer to definite, so definite has to live as long as the function runs.
  const Bytes& value = asDigital(stored, definite) ? definite : stored;
  out.kind = classifyDer(value);
  Element top;
  std::vector<Element> els;
  bool ok = der::first(value, top) && der::children(top, els);
  std::string why;
  // Each case sets its error text whether or not parsing worked; the text is cleared at the end on
  // success.
  switch (out.kind) {
    case Kind::SealV1:
      ok = ok && parseV1(els, out);
      error = "the signed value is a damaged electronic signature (V1)";
      break;
    case Kind::SealV4:
      ok = ok && parseV4(els, out);
      error = "the signed value is a damaged GB/T 38540 electronic signature (version 4)";
      break;
    case Kind::Digital:
      ok = ok && parseDigital(els, out, why);
      error = "the signed value is a damaged GM/T 0010 digital signature" + (why.empty() ? "" : ": " + why);
      break;
    case Kind::BareValue:
    case Kind::Unknown:
      ok = false;
      error = describeUnreadable(value);
      break;
  }
  if (ok) error.clear();
  return ok;
}

std::string describeUnreadable(const Bytes& sig) {
  // V1 and unknown values leave the switch and are told apart below only by whether they start
  // with a SEQUENCE.
  switch (classify(sig)) {
    case Kind::SealV4:
      return "the signed value is a GB/T 38540 electronic signature (version 4) that cannot be read";
    case Kind::BareValue:
      return "the signed value is a bare signature value without a certificate: nobody can check it from the "
             "document alone";
    case Kind::Digital:
      return "the signed value is a GM/T 0010 digital signature that cannot be read";
    default:
      break;
  }
  Element top;
  if (!der::first(sig, top) || !top.is(V_ASN1_SEQUENCE)) return "the signed value is damaged (not DER)";
  return "the signed value is damaged or of a layout this seal provider cannot read";
}

std::string certSubject(const Bytes& der) {
  X509Ptr cert = certOf(der);
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  char cn[256] = {};
  // An absent or empty common name falls through to the one-line subject. name belongs to cert and
  // is not freed here.
  if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0) return cn;
  char line[500] = {};
  X509_NAME_oneline(name, line, sizeof line);
  return line;
}
}  // namespace sealcheck
