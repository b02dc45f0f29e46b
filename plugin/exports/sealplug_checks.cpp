// The seal and trust checks that the settings file asks for (verify=seal,
// verify=trust), over the facts every kind of signed value gives: for
// OES_Verify after the signature value, and for OES_Sign before the PIN
// dialog. At verify=signature, or without the file, nothing here runs.

#include <memory>
#include <string>
#include <vector>

#include "kinds.h"
#include "oes_common.h"
#include "sealchecks.h"
#include "sealconf.h"
#include "sealplug_impl.h"
#include "tracelog.h"

namespace checks {
namespace {

// The size of the name is part of the type, so a renamed trace must be changed both in sizeof and
// in the argument.
inline constexpr trace::Path<sizeof "verify"> kVerifyTrace = trace::file("verify");
inline constexpr trace::Path<sizeof "signcheck"> kSignTrace = trace::file("signcheck");

void writeTrace(const char* path, const std::string& text) {
  writeLog(path, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The level the settings ask for; 4396 when they name none of the three.
int policyOf(sealchecks::Policy& p) {
  const sealconf::Settings s = sealconf::load();
  // On refusal p keeps its defaults, which read as a level nobody asked for. Callers must return
  // on a nonzero code before they use p.
  if (s.verifyInvalid) return oes::CONFIG_ERROR;
  // Whatever is neither Trust nor Seal becomes Signature, the level at which the callers make no
  // further check.
  p.level = s.verify == sealconf::Verify::Trust  ? sealchecks::Level::Trust
            : s.verify == sealconf::Verify::Seal ? sealchecks::Level::Seal
                                                 : sealchecks::Level::Signature;
  p.files = {s.trustAnchors, s.crl};
  return oes::OK;
}

int codeOf(sealchecks::Finding f) {
  using sealchecks::Finding;
  // There is no default label, so a compiler can warn when a new Finding has no code here.
  // CONFIG_ERROR also stands for refused settings; the code alone does not tell the two apart.
  switch (f) {
    case Finding::Ok: return oes::OK;
    case Finding::MakerSignature: return oes::VERIFY_FAILED;
    case Finding::NotHolder: return oes::NOT_A_HOLDER;
    case Finding::SealValidity: return oes::SEAL_NOT_VALID;
    case Finding::CertValidity: return oes::CERT_NOT_VALID;
    case Finding::KeyUsage: return oes::NO_SIGNING_USAGE;
    case Finding::SignerNotTrusted: return oes::SIGNER_NOT_TRUSTED;
    case Finding::MakerNotTrusted: return oes::MAKER_NOT_TRUSTED;
    case Finding::Revoked: return oes::CERT_REVOKED;
    case Finding::BadCrl: return oes::CRL_NOT_TRUSTED;
    case Finding::Unconfigured: return oes::CONFIG_ERROR;
  }
  return oes::INTERNAL_ERROR;
}

// Carries a seal's facts over field by field. A fact added for a new check must be copied here
// too, or the check sees only its default. Holders may be named by certificate or by digest, so
// both lists are passed on.
sealchecks::SealFacts sealFactsOf(const kinds::SealFacts& k) {
  sealchecks::SealFacts s;
  s.makerSigned = k.signedOctets;
  s.makerCert = k.makerCert;
  s.makerAlgorithm = k.makerAlgorithm;
  s.makerValue = k.makerSignature;
  s.holders = k.holders.certificates;
  for (const kinds::CertDigest& d : k.holders.digests) s.holderDigests.push_back({d.algorithm, d.value});
  s.validStart = k.validStart.text;
  s.validEnd = k.validEnd.text;
  return s;
}

// The first failure's code, with the trace of every check made.
int judge(const sealchecks::Policy& p, const sealchecks::SignedFacts& facts, const char* tracePath) {
  std::string trace;
  const sealchecks::Finding f = sealchecks::check(p, facts, trace);
  trace += std::string("result: ") + sealchecks::describe(f) + "\n";
  // Written before the code is returned and whatever the finding, so a passed check leaves a trace
  // as well as a failed one.
  writeTrace(tracePath, trace);
  return codeOf(f);
}

sealchecks::SignedFacts signedFactsOf(const kinds::SignedValue& value) {
  const kinds::SignatureFacts k = value.facts();
  sealchecks::SignedFacts f;
  // Without a seal f.seal keeps its default state, and the remaining facts are still filled in.
  if (k.hasSeal) f.seal = sealFactsOf(k.seal);
  f.signerCert = k.signerCert;
  f.carried = k.certificates;
  f.timeText = k.signingTime.text;
  // A V1 signature carries the signer's local time, marked Z.
  f.localTime = k.kind == kinds::Kind::V1;
  return f;
}

}  // namespace

// Judges only what lies beyond the signature value and does not call verify() itself, so OK from
// here says nothing about the value.
int verifyBeyondValue(const kinds::SignedValue& value) {
  sealchecks::Policy p;
  if (policyOf(p) != oes::OK) {
    writeTrace(kVerifyTrace, "settings: FAIL, verify is none of signature, seal, trust\n");
    return oes::CONFIG_ERROR;
  }
  // Returning here comes before facts() is called, so at this level no facts are gathered and no
  // trace is written.
  if (p.level == sealchecks::Level::Signature) return oes::OK;
  return judge(p, signedFactsOf(value), kVerifyTrace);
}

int verifyEach(const unsigned char* der, size_t len, int& valueCode, sealchecks::Level& level,
               std::vector<sealchecks::Result>& each) {
  // The outputs are reset first, so an early return leaves an empty list and the Signature level,
  // not what the caller held from an earlier value.
  each.clear();
  level = sealchecks::Level::Signature;
  const std::unique_ptr<kinds::SignedValue> value = kinds::openSignedValue(der, len);
  valueCode = value ? value->verify() : oes::BAD_SIGNATURE_DATA;
  sealchecks::Policy p;
  // A bad value outranks refused settings: with both, the value's code is returned, and
  // CONFIG_ERROR appears only when the value itself verified.
  if (policyOf(p) != oes::OK) return valueCode != oes::OK ? valueCode : oes::CONFIG_ERROR;
  level = p.level;
  if (!value || p.level == sealchecks::Level::Signature) return valueCode;
  std::string trace;
  each = sealchecks::checkEach(p, signedFactsOf(*value), trace);
  // The checks above have filled the list for the report by now, but the value's failure still
  // decides the code. Otherwise the first failure in list order does: Ok, CertValidity, Revoked
  // gives CERT_NOT_VALID.
  if (valueCode != oes::OK) return valueCode;
  for (const sealchecks::Result& r : each)
    if (r.finding != sealchecks::Finding::Ok) return codeOf(r.finding);
  return oes::OK;
}

int signingPolicy(bool& wanted) {
  sealchecks::Policy p;
  wanted = false;
  // wanted is already false here, so a caller that gets CONFIG_ERROR is not also told to run the
  // checks.
  if (policyOf(p) != oes::OK) {
    writeTrace(kSignTrace, "settings: FAIL, verify is none of signature, seal, trust\n");
    return oes::CONFIG_ERROR;
  }
  wanted = p.level != sealchecks::Level::Signature;
  return oes::OK;
}

// Loads the policy itself and does not rely on an earlier signingPolicy call. Refused settings
// return the code without a trace line here; signingPolicy is the one that writes it.
int checkPlacement(const kinds::Seal& seal, const unsigned char* cert, int certLen) {
  sealchecks::Policy p;
  if (policyOf(p) != oes::OK) return oes::CONFIG_ERROR;
  if (p.level == sealchecks::Level::Signature) return oes::OK;
  sealchecks::SignedFacts f;
  f.seal = sealFactsOf(seal.facts());
  // A null or empty certificate leaves signerCert empty and the judgement still runs. The bytes
  // are copied, so the caller's buffer is not needed afterwards.
  if (cert != nullptr && certLen > 0) f.signerCert.assign(cert, cert + certLen);
  // Judged at this moment (an empty time stands for now).
  return judge(p, f, kSignTrace);
}

}  // namespace checks
