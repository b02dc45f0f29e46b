/*
 * Judges a signed value's signer, signing time and optional seal, leaving the signature value
 * itself to others. Both entry points go through run, which fixes one signing time, decodes the
 * signer's certificate once and hands both to Judge for the seal-level checks. Judge writes a
 * trace line per check and remembers it, and run turns that line into a Result. At trust level the
 * reports of trust::check are translated into findings, and revocation comes last because it needs
 * the chains. The trace is appended to throughout and is read back only in the form of the trust
 * reports' own lines.
 */
#include "sealchecks.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "dax_sm2.h"
#include "osslptr.h"

namespace sealchecks {
namespace {

constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";

// Maps a digest's written type to an OpenSSL digest, or null when it is not one of the three known
// here. The result is a static OpenSSL object, so nobody frees it.
const EVP_MD* digestNamed(const std::string& type) {
  std::string t;
  // Case, hyphens and spaces are dropped, so "SHA-256" and "sha 256" both become "sha256"; the
  // dots of an identifier stay. The cast to unsigned char is needed because tolower is undefined
  // for negative values, which a plain char can hold.
  for (char c : type)
    if (c != '-' && c != ' ') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "sm3" || t == "1.2.156.10197.1.401") return EVP_sm3();
  if (t == "sha1" || t == "1.3.14.3.2.26") return EVP_sha1();
  if (t == "sha256" || t == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  return nullptr;
}

// The length is compared before the octets: a shorter `want` would otherwise match as a mere
// prefix, and a longer one would make std::equal read past the computed digest. For SM3, `want`
// must be exactly 32 octets.
bool digestIs(const EVP_MD* md, const Bytes& data, const Bytes& want) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) == 1 && n == want.size() &&
         std::equal(want.begin(), want.end(), out);
}

// Holds references to run's facts and trace, so it must not outlive that call. Each check writes
// exactly one line before it returns, which is what lets run take the result's detail from
// lastCheck and lastText.
struct Judge {
  const SignedFacts& facts;
  std::string& trace;
  // The signing time as a span: a single instant has equal ends, a local time without a zone has
  // different ones. It means something only once timeKnown is true.
  trust::TimeSpan at;
  bool timeKnown = false;
  std::string signer;  // the signer certificate's name
  // The last line's check and text, for checkEach.
  std::string lastCheck = {}, lastText = {};

  void line(const std::string& check, const std::string& text) {
    trace += check + ": " + text + "\n";
    lastCheck = check;
    lastText = text;
  }

  Finding makerSignature(const SealFacts& s) {
    const std::string maker = trust::certName(s.makerCert);
    // The declared algorithm is compared first, so a value labelled otherwise is refused without
    // trying the SM2 verification, even if its octets would have verified.
    if (s.makerAlgorithm != kSm2WithSm3) {
      line("seal maker's signature", "FAIL, algorithm " + s.makerAlgorithm + " is not SM2 with SM3 (" + maker + ")");
      return Finding::MakerSignature;
    }
    if (!mySM2::verifyMessage(s.makerSigned.data(), s.makerSigned.size(), s.makerCert.data(), s.makerCert.size(),
                              s.makerValue.data(), s.makerValue.size())) {
      line("seal maker's signature", "FAIL, does not verify with the maker's certificate, " + maker);
      return Finding::MakerSignature;
    }
    line("seal maker's signature", "ok, " + maker);
    return Finding::Ok;
  }

  // Looks for the signer's whole certificate, octet for octet, then for a digest of it. One match
  // in either list is enough; a seal with both lists empty has no holder and fails.
  Finding holder(const SealFacts& s) {
    for (const Bytes& h : s.holders)
      if (h == facts.signerCert) {
        line("holder", "ok, " + signer + " is in the seal's certificate list");
        return Finding::Ok;
      }
    std::string unknown;
    for (const HolderDigest& d : s.holderDigests) {
      // An unknown digest type does not end the search, since a later entry may still match. The
      // types are collected only to explain a failure.
      const EVP_MD* md = digestNamed(d.type);
      if (md == nullptr) {
        unknown += (unknown.empty() ? "" : ", ") + d.type;
      } else if (digestIs(md, facts.signerCert, d.value)) {
        line("holder", "ok, " + signer + " by its " + d.type + " digest");
        return Finding::Ok;
      }
    }
    line("holder", "FAIL, " + signer + " is not among the seal's holders" +
                       (unknown.empty() ? std::string() : " (digests of unknown type: " + unknown + ")"));
    return Finding::NotHolder;
  }

  Finding sealValidity(const SealFacts& s) {
    // A bound without a zone reaches as far as any zone takes it.
    trust::TimeSpan from, to;
    // An unreadable signing time or bound fails the check rather than skipping it. The trace
    // blames the signing time first, as the bounds are not even parsed without it.
    if (!timeKnown || !trust::timeSpan(s.validStart, false, from) || !trust::timeSpan(s.validEnd, false, to)) {
      line("seal validity", "FAIL, " + std::string(timeKnown ? "the seal's validity " + s.validStart + " to " +
                                                                   s.validEnd + " cannot be read"
                                                             : "the signing time " + facts.timeText + " cannot be read"));
      return Finding::SealValidity;
    }
    if (!trust::overlaps(at, from.earliest, to.latest)) {
      line("seal validity", "FAIL, signed at " + when() + ", outside " + s.validStart + " to " + s.validEnd);
      return Finding::SealValidity;
    }
    line("seal validity", "ok, signed at " + when() + ", within " + s.validStart + " to " + s.validEnd);
    return Finding::Ok;
  }

  // Compares the signing time with the certificate's own dates. This is separate from the chain
  // check, so it also applies at seal level, where no chain is built.
  Finding certValidity(X509* cert) {
    std::tm a{}, b{};
    std::time_t from = 0, to = 0;
    const bool read = ASN1_TIME_to_tm(X509_get0_notBefore(cert), &a) == 1 &&
                      ASN1_TIME_to_tm(X509_get0_notAfter(cert), &b) == 1;
    if (read) {
      // ASN1_TIME_to_tm yields UTC fields, hence timegm; mktime would shift both bounds by the
      // process's time zone.
      from = timegm(&a);
      to = timegm(&b);
    }
    // `read` is tested before the bounds are used, because they are still 0 when a date could not
    // be converted. Such a certificate counts as not valid.
    if (!timeKnown || !read || !trust::overlaps(at, from, to)) {
      line("certificate validity", "FAIL, " + signer + (timeKnown ? " is not valid at " + when()
                                                                 : ": the signing time " + facts.timeText + " cannot be read"));
      return Finding::CertValidity;
    }
    line("certificate validity", "ok, " + signer + " at " + when());
    return Finding::Ok;
  }

  Finding keyUsage(X509* cert) {
    // A certificate without the extension is unrestricted, so its absence passes. When present,
    // either of the two bits suffices: non-repudiation alone is accepted.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) {
      line("key usage", "ok, " + signer + " has no key usage extension");
      return Finding::Ok;
    }
    if ((X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
      line("key usage", "FAIL, " + signer + " allows neither digital signature nor non-repudiation");
      return Finding::KeyUsage;
    }
    line("key usage", "ok, " + signer);
    return Finding::Ok;
  }

  // For the trace only. A time text whose span has two different ends gets " (local time)"
  // appended; an empty text reads "the current time".
  std::string when() const {
    return facts.timeText.empty() ? "the current time" : facts.timeText + (at.earliest != at.latest ? " (local time)" : "");
  }
};

// The caller passes the finding for an untrusted chain, so the same mapping serves signer and
// maker. A status not listed becomes that finding, never Ok.
Finding chainFinding(const trust::ChainReport& r, Finding notTrusted) {
  switch (r.chain) {
    case trust::Status::Ok:
      return Finding::Ok;
    case trust::Status::Unconfigured:
      return Finding::Unconfigured;
    case trust::Status::OutOfValidity:
      return Finding::CertValidity;
    default:
      return notTrusted;
  }
}

Finding revocationFinding(const trust::ChainReport& r) {
  switch (r.revocation) {
    case trust::Status::Ok:
      return Finding::Ok;
    case trust::Status::Revoked:
      return Finding::Revoked;
    case trust::Status::BadCrl:
      return Finding::BadCrl;
    // Any other status is a failure too, so a revocation that was not established does not pass as
    // Ok.
    default:
      return Finding::Unconfigured;
  }
}

// A trust report's lines of one kind ("trust: ", "revocation: "), without that
// prefix, joined; `last` keeps only the last of them.
std::string linesOf(const std::string& trace, const std::string& prefix, bool last) {
  std::string out;
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    // The last line may lack its newline; it then ends with the text, and the next start lies past
    // the end, which stops the loop.
    if (end == std::string::npos) end = trace.size();
    const std::string l = trace.substr(at, end - at);
    at = end + 1;
    if (l.rfind(prefix, 0) != 0) continue;
    const std::string text = l.substr(prefix.size());
    // From "trust: a", "revocation: b", "trust: c" with prefix "trust: " this gives "a; c", or
    // just "c" when `last` is set.
    out = last || out.empty() ? text : out + "; " + text;
  }
  return out;
}

// A chain's result: why it does not chain (the chain's or the validity's line),
// or the anchor it chains to.
Result chainResult(const char* name, const trust::ChainReport& r, Finding notTrusted) {
  Result x{name, chainFinding(r, notTrusted), {}, r.anchor};
  x.detail = x.finding == Finding::CertValidity ? linesOf(r.trace, "validity: ", true) : linesOf(r.trace, "trust: ", true);
  // With no matching line in the report, the finding's general description stands in, so the
  // detail is not left empty.
  if (x.detail.empty()) x.detail = describe(x.finding);
  return x;
}

// The checks in their order; with `each`, every check's result goes there
// and none stops the others, else the first failure ends them.
Finding run(const Policy& policy, const SignedFacts& facts, std::string& trace, std::vector<Result>* each) {
  // At signature level nothing is judged: the trace stays untouched and checkEach returns an empty
  // list.
  if (policy.level == Level::Signature) return Finding::Ok;
  OpenSslErrorMark keepErrors;
  Finding first = Finding::Ok;
  // Records a result; true when the checks are to stop.
  auto done = [&](Result r) {
    // Only the first failure is kept, also when the checks go on, so both modes arrive at the same
    // finding.
    if (first == Finding::Ok) first = r.finding;
    const bool failed = r.finding != Finding::Ok;
    if (each != nullptr) each->push_back(std::move(r));
    return failed && each == nullptr;
  };
  bool trustReadable = true;
  if (policy.level == Level::Trust) {
    // Asked for trust, the administrator gets it or a refusal, whatever the document.
    std::string why;
    if (!trust::readable(policy.files, why)) {
      trace += "trust settings: FAIL, " + why;
      // When every check is wanted, the signer's and seal's checks still run; this flag later
      // leaves out the chains.
      trustReadable = false;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      if (done({"trust settings", Finding::Unconfigured, why, {}})) return first;
    }
  }
  Judge j{facts, trace, {}, false, trust::certName(facts.signerCert), {}, {}};
  if (facts.timeText.empty()) {
    // The clock is read once, so all checks judge the same instant.
    j.at = trust::exactly(std::time(nullptr));
    j.timeKnown = true;
  } else {
    // A text that cannot be parsed leaves timeKnown false, which makes both validity checks fail.
    j.timeKnown = trust::timeSpan(facts.timeText, facts.localTime, j.at);
  }

  // Decoded before the seal's checks, although only the certificate checks use it: a signer that
  // does not decode ends the run in both modes.
  const std::shared_ptr<X509> signer = trust::certificate(facts.signerCert);
  if (!signer) {
    j.line("signer", "FAIL, the signer's certificate does not decode");
    done({"signer", Finding::CertValidity, "the signer's certificate does not decode", {}});
    return first;
  }
  // One of Judge's checks, with its trace line as the result's detail.
  auto step = [&](Finding f) {
    // The Judge call is step's argument and has therefore finished, so lastText is already that
    // check's line.
    std::string text = j.lastText;
    for (const char* mark : {"ok, ", "FAIL, "})
      if (text.rfind(mark, 0) == 0) text.erase(0, std::strlen(mark));
    return done({j.lastCheck, f, text, {}});
  };
  const SealFacts* seal = facts.seal ? &*facts.seal : nullptr;
  if (seal != nullptr && step(j.makerSignature(*seal))) return first;
  if (seal != nullptr && step(j.holder(*seal))) return first;
  if (seal != nullptr && step(j.sealValidity(*seal))) return first;
  if (step(j.certValidity(signer.get()))) return first;
  if (step(j.keyUsage(signer.get()))) return first;
  // Seal level ends here.
  if (policy.level != Level::Trust || !trustReadable) return first;

  // Revocation is judged on the chains that were built.
  std::vector<const trust::ChainReport*> built;
  const trust::ChainReport s = trust::check(policy.files, facts.signerCert, facts.carried, j.at);
  trace += s.trace;
  if (done(chainResult("signer's chain", s, Finding::SignerNotTrusted))) return first;
  // A chain out of its validity was still built, so its revocation can be judged. That case gets
  // here only when every check is wanted, since otherwise done has already returned.
  if (s.chain == trust::Status::Ok || s.chain == trust::Status::OutOfValidity) built.push_back(&s);
  // Declared outside the branch because `built` keeps a pointer to it until the revocation loop is
  // over.
  trust::ChainReport m;
  if (seal != nullptr) {
    m = trust::check(policy.files, seal->makerCert, facts.carried, j.at);
    trace += m.trace;
    if (done(chainResult("maker's chain", m, Finding::MakerNotTrusted))) return first;
    if (m.chain == trust::Status::Ok || m.chain == trust::Status::OutOfValidity) built.push_back(&m);
  }
  // With no chain built, `first` already holds a failure and no revocation result is recorded.
  if (built.empty()) return first;
  Result revocation{"revocation", Finding::Ok, {}, {}};
  for (const trust::ChainReport* r : built) {
    const Finding f = revocationFinding(*r);
    // On failure only the last revocation line is the detail, replacing what the signer's chain
    // contributed; on success all lines of both chains are joined.
    const std::string lines = linesOf(r->trace, "revocation: ", f != Finding::Ok);
    if (f != Finding::Ok) {
      revocation.finding = f;
      revocation.detail = lines;
      break;
    }
    if (!lines.empty()) revocation.detail += (revocation.detail.empty() ? "" : "; ") + lines;
  }
  done(revocation);
  return first;
}

}  // namespace

Finding check(const Policy& policy, const SignedFacts& facts, std::string& trace) {
  return run(policy, facts, trace, nullptr);
}

std::vector<Result> checkEach(const Policy& policy, const SignedFacts& facts, std::string& trace) {
  std::vector<Result> each;
  run(policy, facts, trace, &each);
  return each;
}

const char* describe(Finding f) {
  switch (f) {
    case Finding::Ok:
      return "ok";
    case Finding::MakerSignature:
      return "the seal maker's signature does not verify";
    case Finding::NotHolder:
      return "the signer is not among the seal's holders";
    case Finding::SealValidity:
      return "signed outside the seal's validity";
    case Finding::CertValidity:
      return "a certificate is not valid at the signing time";
    case Finding::KeyUsage:
      return "the signer's key usage does not include digital signature";
    case Finding::SignerNotTrusted:
      return "the signer's certificate is not trusted";
    case Finding::MakerNotTrusted:
      return "the seal maker's certificate is not trusted";
    case Finding::Revoked:
      return "a certificate is revoked";
    case Finding::BadCrl:
      return "a CRL is not issued by a trusted CA";
    case Finding::Unconfigured:
      return "the trust settings cannot be read";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new finding lacks its text.
  return "?";
}

}  // namespace sealchecks
