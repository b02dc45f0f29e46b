// The seal and trust checks over the facts a signed value gives, on the PKI
// made with the OpenSSL command line: the same facts judged at the three
// levels, each with its first failure.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cli_pki.h"
#include "sealchecks.h"
#include "testpki.h"

namespace {

using sealchecks::Finding;
using sealchecks::Level;
using support::cliPki;
using Bytes = sealchecks::Bytes;

// A seal of the maker for `signer`, valid 2025-01-01 to 2030-12-31,
// signed at 2025-06-01 12:00 UTC.
sealchecks::SignedFacts factsFor(const std::string& signer = "signer", const std::string& maker = "maker") {
  sealchecks::SealFacts s;
  s.makerSigned = {0x30, 0x03, 0x02, 0x01, 0x07};
  s.makerCert = cliPki().cert(maker);
  s.makerAlgorithm = "1.2.156.10197.1.501";
  // Signs makerSigned, so that field must be filled in first. The raw signature is then turned
  // into DER; a case below turns it back, and both forms must pass.
  s.makerValue = testpki::rawToDer(testpki::signMessage(cliPki().key(maker).get(), s.makerSigned));
  s.holders = {cliPki().cert(signer)};
  // The seal's years have two digits and timeText has four, so the check must compare instants.
  // Compared as text, "20250601120000Z" would sort before "250101000000Z" and a good seal would
  // look not yet valid.
  s.validStart = "250101000000Z";
  s.validEnd = "301231235959Z";
  sealchecks::SignedFacts f;
  f.seal = s;
  f.signerCert = cliPki().cert(signer);
  // Only the intermediate travels with the value; the root comes from the anchors file that SetUp
  // copies. With this list empty, the signer's chain cannot be built.
  f.carried = {cliPki().cert("inter")};
  f.timeText = "20250601120000Z";
  return f;
}

// Gives each test its own directory of anchors and CRLs. run() judges the facts and stores the
// separate results, which of() then looks up, so of() speaks for the latest run only.
class SealChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cliPki().dir.empty()) << "make_test_pki.sh failed";
    std::string t = std::filesystem::temp_directory_path().string() + "/sealchecks-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so it is given the string's own
    // buffer. dir is set only after it succeeds.
    ASSERT_NE(mkdtemp(&t[0]), nullptr);
    dir = t;
    std::filesystem::create_directories(dir + "/crl");
    std::filesystem::copy_file(cliPki().path("root.pem"), dir + "/anchors.pem");
    for (const char* f : {"inter.crl", "root.crl", "other.crl"})
      std::filesystem::copy_file(cliPki().path(f), dir + "/crl/" + f);
    // Results are kept between calls, so they are dropped here and in TearDown; otherwise one test
    // could be judged with what another had loaded.
    trust::forget();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    trust::forget();
    // Peeking leaves the OpenSSL error queue as it is. Checks that refuse a value must leave the
    // queue empty too, not just those that pass.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }

  // Judges the same facts with check() and with checkEach(), and expects the first finding in the
  // list that is not Ok to equal check()'s. Each call therefore also tests that the two agree.
  Finding run(Level level, const sealchecks::SignedFacts& f, std::string* traceOut = nullptr) {
    sealchecks::Policy p;
    p.level = level;
    p.files = {anchors.empty() ? dir + "/anchors.pem" : anchors, dir + "/crl"};
    std::string trace;
    const Finding got = sealchecks::check(p, f, trace);
    if (traceOut != nullptr) *traceOut = trace;
    // Every check's result, none stopping the others: the first failure is check()'s.
    std::string eachTrace;
    each = sealchecks::checkEach(p, f, eachTrace);
    Finding first = Finding::Ok;
    // Once first holds a failure, later results no longer replace it: Ok, NotHolder, Revoked gives
    // NotHolder.
    for (const sealchecks::Result& r : each)
      if (first == Finding::Ok) first = r.finding;
    EXPECT_EQ(first, got) << eachTrace;
    return got;
  }
  // The findings of the last run's checks by name.
  Finding of(const std::string& check) const {
    for (const sealchecks::Result& r : each)
      if (r.check == check) return r.finding;
    // A misspelt name must not pass for a good result. ADD_FAILURE marks the test as failed but
    // does not leave the function, so a value is still returned.
    ADD_FAILURE() << "no check " << check;
    return Finding::Ok;
  }
  std::vector<sealchecks::Result> each;

  std::string dir, anchors;
};

TEST_F(SealChecksTest, EachCaseAtTheThreeLevels) {
  struct Case {
    const char* what;
    std::function<void(sealchecks::SignedFacts&)> change;
    // A failure at the seal level is the trust level's finding too, as the seal's checks come
    // first. The columns differ only where a chain or revocation fails.
    Finding seal, trust;  // at verify=signature every case is Ok
  } cases[] = {
      {"genuine", [](auto&) {}, Finding::Ok, Finding::Ok},
      {"maker's value as r||s", [](auto& f) { f.seal->makerValue = testpki::derToRaw(f.seal->makerValue); },
       Finding::Ok, Finding::Ok},
      {"picture changed after the maker signed", [](auto& f) { f.seal->makerSigned.back() ^= 1; },
       Finding::MakerSignature, Finding::MakerSignature},
      {"maker's algorithm unknown", [](auto& f) { f.seal->makerAlgorithm = "1.2.840.10045.4.3.2"; },
       Finding::MakerSignature, Finding::MakerSignature},
      {"another organisation's seal", [](auto& f) { f.seal->holders = {cliPki().cert("maker")}; },
       Finding::NotHolder, Finding::NotHolder},
      {"no holders", [](auto& f) { f.seal->holders.clear(); }, Finding::NotHolder, Finding::NotHolder},
      {"holder by SM3 digest",
       [](auto& f) {
         // With holders emptied, only a digest can match. The first entry is not the signer's, so
         // a mismatch must not end the search before the second.
         f.seal->holders.clear();
         f.seal->holderDigests = {{"1.2.156.10197.1.401", Bytes(32, 0)}, {"SM3", testpki::sm3(f.signerCert)}};
       },
       Finding::Ok, Finding::Ok},
      {"holder digest of another certificate",
       [](auto& f) {
         f.seal->holders.clear();
         f.seal->holderDigests = {{"SM3", testpki::sm3(cliPki().cert("maker"))}, {"md5", Bytes(16, 0)}};
       },
       Finding::NotHolder, Finding::NotHolder},
      {"seal expired before the signing time", [](auto& f) { f.seal->validEnd = "250531235959Z"; },
       Finding::SealValidity, Finding::SealValidity},
      {"seal not yet valid", [](auto& f) { f.seal->validStart = "20250601120001Z"; }, Finding::SealValidity,
       Finding::SealValidity},
      {"signing time that is no time", [](auto& f) { f.timeText = "2025-06-01"; }, Finding::SealValidity,
       Finding::SealValidity},
      // 12:00 local in UTC+14 is the day before in UTC; 22:00 UTC+14 read as UTC is still within.
      {"local time at the seal's first day",
       [](auto& f) {
         // The local time 10:00 may stand for any instant from 2025-05-31 20:00 UTC (UTC+14) to
         // 2025-06-01 22:00 UTC (UTC-12). The early end lies before the seal's start, but part of
         // the span is within it, so the seal passes.
         f.seal->validStart = "250601000000Z";
         f.timeText = "250601100000Z";
         f.localTime = true;
       },
       Finding::Ok, Finding::Ok},
      {"local time a day before the seal",
       [](auto& f) {
         // Even read in UTC-12, 10:00 on 31 May is only 22:00 UTC, two hours before the seal
         // starts, so no zone can save it.
         f.seal->validStart = "250601000000Z";
         f.timeText = "250531100000Z";
         f.localTime = true;
       },
       Finding::SealValidity, Finding::SealValidity},
      {"expired signer certificate", [](auto& f) { f = factsFor("expired"); }, Finding::CertValidity,
       Finding::CertValidity},
      {"signer certificate without digital signature", [](auto& f) { f = factsFor("nods"); }, Finding::KeyUsage,
       Finding::KeyUsage},
      {"signer outside the anchors", [](auto& f) { f = factsFor("outsider"); }, Finding::Ok,
       Finding::SignerNotTrusted},
      {"signer whose intermediate is not carried", [](auto& f) { f.carried.clear(); }, Finding::Ok,
       Finding::SignerNotTrusted},
      {"maker outside the anchors", [](auto& f) { f = factsFor("signer", "outsider"); }, Finding::Ok,
       Finding::MakerNotTrusted},
      {"revoked signer", [](auto& f) { f = factsFor("revoked"); }, Finding::Ok, Finding::Revoked},
      {"revoked maker", [](auto& f) { f = factsFor("signer", "revoked"); }, Finding::Ok, Finding::Revoked},
      // The order: the signer's chain before the maker's, both before revocation.
      {"revoked signer, foreign maker", [](auto& f) { f = factsFor("revoked", "outsider"); }, Finding::Ok,
       Finding::MakerNotTrusted},
      {"foreign signer, revoked maker", [](auto& f) { f = factsFor("outsider", "revoked"); }, Finding::Ok,
       Finding::SignerNotTrusted},
      {"digital signature (no seal), good", [](auto& f) { f.seal.reset(); }, Finding::Ok, Finding::Ok},
      {"digital signature without a signing time", [](auto& f) {
         // With no seal there is no seal period to hold the time against, so an empty text passes
         // here.
         f.seal.reset();
         f.timeText.clear();
       },
       Finding::Ok, Finding::Ok},
      {"digital signature, expired signer",
       [](auto& f) {
         // factsFor replaces the whole value, seal included, so the seal must be removed
         // afterwards.
         f = factsFor("expired");
         f.seal.reset();
       },
       Finding::CertValidity, Finding::CertValidity},
      {"digital signature, revoked signer",
       [](auto& f) {
         f = factsFor("revoked");
         f.seal.reset();
       },
       Finding::Ok, Finding::Revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A change edits the facts in place, so each case starts from fresh ones.
    sealchecks::SignedFacts f = factsFor();
    c.change(f);
    std::string trace;
    EXPECT_EQ(run(Level::Signature, f), Finding::Ok);
    EXPECT_EQ(run(Level::Seal, f, &trace), c.seal) << trace;
    EXPECT_EQ(run(Level::Trust, f, &trace), c.trust) << trace;
  }
}

TEST_F(SealChecksTest, TraceNamesTheCheckAndTheCertificate) {
  std::string trace;
  EXPECT_EQ(run(Level::Trust, factsFor("revoked"), &trace), Finding::Revoked);
  for (const char* want : {"seal maker's signature: ok, subject \"CN=Test Seal Maker,O=Test PKI,C=CN\", serial 21",
                           "holder: ok, subject \"CN=Revoked Signer,O=Test PKI,C=CN\", serial 24",
                           "seal validity: ok, signed at 20250601120000Z",
                           "key usage: ok", "chains to \"CN=Test Root CA,O=Test PKI,C=CN\"",
                           "serial 24 is revoked by CRL"})
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
}

TEST_F(SealChecksTest, TrustWithoutReadableAnchorsRefusesFirst) {
  anchors = dir + "/no-anchors.pem";
  std::string trace;
  sealchecks::SignedFacts f = factsFor();
  f.seal->makerSigned.back() ^= 1;  // would fail at the seal level
  // Missing anchors come before the altered seal in the order, although both are wrong here.
  EXPECT_EQ(run(Level::Trust, f, &trace), Finding::Unconfigured);
  EXPECT_NE(trace.find("no-anchors.pem: No such file or directory"), std::string::npos) << trace;
  // Must be read before the next run(), which overwrites the stored results.
  EXPECT_EQ(of("seal maker's signature"), Finding::MakerSignature);  // and the seal's checks are still shown
  // The seal level needs no anchors.
  EXPECT_EQ(run(Level::Seal, f), Finding::MakerSignature);
}

// Every check has its result, whatever failed before it.
TEST_F(SealChecksTest, EachCheckHasItsResult) {
  // Two checks fail here: the holder and the revocation. The earlier one is the overall finding,
  // and the later one must still be reported.
  sealchecks::SignedFacts f = factsFor("revoked");
  f.seal->holders = {cliPki().cert("maker")};  // another organisation's seal
  EXPECT_EQ(run(Level::Trust, f), Finding::NotHolder);
  std::vector<std::string> names;
  for (const sealchecks::Result& r : each) names.push_back(r.check);
  // The order is part of the contract, since the first failure in it becomes the overall finding.
  // The positions used below count from zero in this list: 5 is the signer's chain and 7 is
  // revocation.
  EXPECT_EQ(names, (std::vector<std::string>{"seal maker's signature", "holder", "seal validity",
                                             "certificate validity", "key usage", "signer's chain", "maker's chain",
                                             "revocation"}));
  EXPECT_EQ(of("holder"), Finding::NotHolder);
  EXPECT_EQ(of("revocation"), Finding::Revoked);
  EXPECT_EQ(each[5].anchor, "CN=Test Root CA,O=Test PKI,C=CN");
  EXPECT_NE(each[7].detail.find("serial 24 is revoked by CRL"), std::string::npos) << each[7].detail;
}

}  // namespace
