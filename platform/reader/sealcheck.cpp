/*
 * Takes electronic seals apart and checks signatures, signing times and signers against them.
 * parseSeal fills a SealParts from the DER bytes, and makerSignatureValid, withinValidity and
 * isHolder then work on that structure alone, each explaining a refusal in its `detail` text.
 * Certificates go through certFacts, whose memo is shared by the whole process, and signature
 * values are first brought to DER by toDerSignature, because that is the form handed to OpenSSL.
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
#include <memory>

#include "cliconv.h"
#include "der.h"
#include "kinds.h"
#include "memo.h"
#include "osslptr.h"

namespace sealcheck {
namespace {

using der::Element;

constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
// Sixteen characters, and sm2VerifyDer passes that length as a literal: the two must change
// together.
constexpr char kSignerId[] = "1234567812345678";

// d2i_X509 advances the pointer it is given, so it gets a local one. The result is null when
// decoding fails.
X509Ptr certOf(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate as the checks use it: whether it decodes, its SM2 key (null
// when it has none) and the subject shown. Decoding a certificate costs
// OpenSSL 3.0 more than verifying with its key, and a batch meets the same
// signer and seal maker in every document: each certificate is decoded once
// per process.
struct CertFacts {
  bool decodes = false;
  std::shared_ptr<EVP_PKEY> sm2Key;
  std::string subject;
};

// An absent or empty common name falls back to the whole subject on one line. Both buffers are
// fixed, so longer names are cut.
std::string subjectOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0) return cn;
  char line[500] = {};
  X509_NAME_oneline(name, line, sizeof line);
  return line;
}

// Keyed by the certificate's bytes. One that does not decode still yields facts (`decodes` false,
// no key, empty subject), so callers test the fields.
const CertFacts& certFacts(const Bytes& der) {
  static Memo<CertFacts> kept;
  return kept.get(der, [](const Bytes& d) {
    CertFacts f;
    // The mark confines the clean-up to errors raised while decoding; entries already in OpenSSL's
    // queue survive the pop below.
    ERR_set_mark();
    X509Ptr x = certOf(d);
    if (x) {
      f.decodes = true;
      f.subject = subjectOf(x.get());
      EVP_PKEY* key = X509_get_pubkey(x.get());
      // X509_get_pubkey hands over a reference of our own: it goes either to the shared pointer,
      // with its matching deleter, or straight back to OpenSSL. Freeing null does nothing.
      if (key != nullptr && EVP_PKEY_is_a(key, "SM2")) f.sm2Key.reset(key, EVP_PKEY_free);
      else EVP_PKEY_free(key);
    }
    ERR_pop_to_mark();
    return f;
  });
}

// A signature value as DER ECDSA-Sig-Value, whichever form it came in.
bool toDerSignature(const Bytes& sig, Bytes& out) {
  BnPtr r, s;
  if (sig.size() == 64 || sig.size() == 128) {
    const size_t half = sig.size() / 2;
    // In the 128-octet form each value sits right-aligned in 64 octets.
    for (size_t i = 0; i < half - 32; ++i)
      if (sig[i] != 0 || sig[half + i] != 0) return false;
    // With 64 octets, half is 32, the zero check above has nothing to do, and r starts at 0 and s
    // at 32. With 128, half is 64, r starts at 32 and s at 96.
    r.reset(BN_bin2bn(sig.data() + half - 32, 32, nullptr));
    s.reset(BN_bin2bn(sig.data() + sig.size() - 32, 32, nullptr));
  } else {
    const unsigned char* p = sig.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!parsed || p != sig.data() + sig.size()) return false;
    unsigned char* again = nullptr;
    // The decoder tolerates encodings that are not strict DER, so the value is encoded again and
    // must come out octet for octet the same. The length is compared first, which keeps std::equal
    // from reading `again` after a failed encoding.
    int n = i2d_ECDSA_SIG(parsed.get(), &again);
    bool same = n == static_cast<int>(sig.size()) && std::equal(sig.begin(), sig.end(), again);
    OPENSSL_free(again);
    if (!same) return false;  // not DER
    out = sig;
    return true;
  }
  if (!r || !s) return false;
  EcdsaSigPtr es(ECDSA_SIG_new());
  if (!es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds, so they are released
  // after the check; earlier, a failure would leak them, and without the release they would be
  // freed twice.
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
    // The two-digit year turns at 50: 49 gives 2049 and 50 gives 1950.
    out[0] = yy < 50 ? 2000 + yy : 1900 + yy;
    i = 2;
  } else {
    return false;
  }
  // `i` is where the month starts. "240301120000Z" has 12 digits, so the year is 2024, i is 2, and
  // the fields read 03, 01, 12, 00, 00.
  out[1] = at(i, 2);
  out[2] = at(i + 2, 2);
  out[3] = at(i + 4, 2);
  out[4] = at(i + 6, 2);
  // Ten digits leave only eight after the year, which means no seconds were written; they count as
  // 0.
  out[5] = digits.size() - i >= 10 ? at(i + 8, 2) : 0;
  return out[1] >= 1 && out[1] <= 12 && out[2] >= 1 && out[2] <= 31 && out[3] <= 24 && out[4] <= 59 && out[5] <= 60;
}

// Case, hyphens and spaces are dropped, so "SHA-256" matches "sha256"; dots stay, so that object
// identifiers match too. Null means an unknown type, which isHolder reports.
const EVP_MD* digestNamed(const std::string& type) {
  std::string t;
  for (char c : type)
    if (c != '-' && c != ' ') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "sm3" || t == "1.2.156.10197.1.401") return EVP_sm3();
  if (t == "sha1" || t == "1.3.14.3.2.26") return EVP_sha1();
  if (t == "sha256" || t == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  return nullptr;
}

// An empty result means that the digest failed.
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
  // One element of another shape fails the whole list, though holders appended before it stay in
  // `out`. The digest's type may have any tag of the universal class (0).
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
  // `list` is the index of certList, and the later fields are found relative to it. Seven fields
  // count as V4 only when the third is an INTEGER.
  if (prop.size() == 7 && prop[2].is(V_ASN1_INTEGER)) list = 3;
  else if (prop.size() != 6) return false;
  if (!prop[0].is(V_ASN1_INTEGER) || !prop[1].is(V_ASN1_UTF8STRING) || !readHolders(prop[list], out)) return false;
  for (size_t i = list + 1; i < prop.size(); ++i)
    if (!isTime(prop[i])) return false;
  // The picture is optional here: if its structure is not as expected, `picture` stays empty and
  // the seal is still read.
  std::vector<Element> picture;
  if (der::children(parts[3], picture) && picture.size() >= 2 && picture[1].is(V_ASN1_OCTET_STRING))
    out.picture = picture[1].value();
  // The first of the three times, at list + 1, is checked for its type but not kept. The validity
  // is the other two: fields 4 and 5 in V1, 5 and 6 in V4.
  out.validStart = prop[list + 2].text();
  out.validEnd = prop[list + 3].text();
  return true;
}

bool sm2VerifyDer(EVP_PKEY* key, const Bytes& message, const Bytes& sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  // The identifier is hashed ahead of the message, so it must be set, and the key context
  // attached, before the verification starts. The digest context does not take ownership of
  // `pctx`, which its own pointer frees.
  bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx.get(), reinterpret_cast<const unsigned char*>(kSignerId), 16) > 0;
  if (ok) {
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  }
  return ok;
}
}  // namespace

Bytes sm3(const Bytes& data) { return digestWith(EVP_sm3(), data); }

bool sm2Verify(const Bytes& cert, const Bytes& message, const Bytes& value) {
  // A copy of the shared pointer keeps the key alive during the check. It is null for a
  // certificate that does not decode or has no SM2 key, and the result is then false.
  const std::shared_ptr<EVP_PKEY> key = certFacts(cert).sm2Key;
  Bytes sig;
  const bool ok = key && toDerSignature(value, sig) && sm2VerifyDer(key.get(), message, sig);
  // Empties OpenSSL's whole error queue, including entries from before this call.
  ERR_clear_error();
  return ok;
}

bool parseSeal(const Bytes& bytes, SealParts& out, std::string& error) {
  out = SealParts();
  // Set in advance for every early return below and cleared only on success. After a failure `out`
  // may be partly filled.
  error = "the seal is neither a GM/T 0031 V1 nor a GB/T 38540 V4 electronic seal";
  Element top;
  std::vector<Element> seal, sign;
  if (!der::first(bytes, top) || !top.is(V_ASN1_SEQUENCE) || !der::children(top, seal)) return false;
  const Element* bitsEl = nullptr;
  if (seal.size() == 2 && der::shaped(seal, {V_ASN1_SEQUENCE, V_ASN1_SEQUENCE})) {
    // V1: the maker signed SEQUENCE { esealInfo, cert, algorithm }.
    if (!der::children(seal[1], sign) || sign.size() != 3 ||
        !der::shaped(sign, {V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING}))
      return false;
    out.layout = 1;
    const Bytes info = seal[0].whole(), cert = sign[0].whole(), alg = sign[1].whole();
    // The signed SEQUENCE is not stored as such, so its header is built anew around the three
    // stored pieces. ASN1_object_size counts header and content, hence the cut to what was
    // written: for 1000 octets of content it gives 1004, and `head` shrinks to 4.
    const int inner = static_cast<int>(info.size() + cert.size() + alg.size());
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
  if (seal.algorithm != kSm2WithSm3) {
    detail = "the maker's algorithm " + seal.algorithm + " is not supported";
    return false;
  }
  if (!certFacts(seal.makerCert).decodes) {
    detail = "the maker's certificate does not decode";
    return false;
  }
  // Converted here only to give a malformed value its own reason; sm2Verify converts it again. A
  // certificate that decodes but has no SM2 key ends in the last message below.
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
  // Arrays compare element by element from the year down, so this is chronological order. Both
  // ends belong to the validity: signing exactly at validEnd passes.
  if (at < from || at > to) {
    detail = "signed at " + cliconv::showTime(signTime) + ", outside the seal's validity " +
             cliconv::showTime(seal.validStart) + " to " + cliconv::showTime(seal.validEnd);
    return false;
  }
  detail = "signed at " + cliconv::showTime(signTime) + ", within " + cliconv::showTime(seal.validStart) + " to " +
           cliconv::showTime(seal.validEnd);
  return true;
}

// Certificates must match octet for octet. A digest of unknown type is skipped, as a later one may
// still match, and is named only if none does.
bool isHolder(const Bytes& cert, const SealParts& seal, std::string& detail) {
  for (const Bytes& h : seal.holders)
    if (h == cert) return true;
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

std::string describeUnreadable(const Bytes& sig) { return kinds::kindOf(sig)->unreadable(); }

// Empty when the certificate does not decode.
std::string certSubject(const Bytes& der) { return certFacts(der).subject; }
}  // namespace sealcheck
