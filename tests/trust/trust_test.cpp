// Chains, validity and revocation as the trust checks judge them, over a PKI
// made with the OpenSSL command line and the administrator's files on disk.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_pki.h"
#include "trust.h"

namespace {

using support::cliPki;
using trust::Status;
using Bytes = trust::Bytes;

std::time_t at(const std::string& text) {
  std::time_t t = 0;
  EXPECT_TRUE(trust::parseTime(text, t)) << text;
  return t;
}

// 2025-06-01 12:00 UTC: within every certificate of the PKI but the expired one.
const trust::TimeSpan kMid = trust::exactly(1748779200);

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cliPki().dir.empty()) << "make_test_pki.sh failed";
    std::string t = std::filesystem::temp_directory_path().string() + "/trust-XXXXXX";
    ASSERT_NE(mkdtemp(&t[0]), nullptr);
    dir = t;
    std::filesystem::create_directories(dir + "/anchors");
    std::filesystem::create_directories(dir + "/crl");
    trust::forget();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    trust::forget();
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left as found";
  }
  // Copies files of the PKI into a place of ours.
  void put(const std::string& place, const std::vector<std::string>& files) {
    for (const std::string& f : files)
      std::filesystem::copy_file(cliPki().path(f), dir + "/" + place + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  trust::Config config() const { return {dir + "/anchors", dir + "/crl"}; }
  trust::ChainReport check(const std::string& name, const std::vector<std::string>& carried = {"inter"},
                           const trust::TimeSpan& when = kMid) {
    std::vector<Bytes> c;
    for (const std::string& n : carried) c.push_back(cliPki().cert(n));
    return trust::check(config(), cliPki().cert(name), c, when);
  }

  std::string dir;
};

TEST_F(TrustTest, ChainsValidityAndRevocation) {
  put("anchors", {"root.pem"});
  put("crl", {"inter.crl", "root.crl", "other.crl"});
  struct Case {
    std::string cert;
    std::vector<std::string> carried;
    Status chain, revocation;
    std::string trace;  // expected in the trace
  } cases[] = {
      {"signer", {"inter"}, Status::Ok, Status::Ok, "chains to \"CN=Test Root CA,O=Test PKI,C=CN\""},
      {"maker", {"inter"}, Status::Ok, Status::Ok, "subject \"CN=Test Seal Maker,O=Test PKI,C=CN\", serial 21 not revoked"},
      // The intermediate is neither carried nor an anchor.
      {"signer", {}, Status::NotTrusted, Status::NotTrusted, "does not chain to an anchor"},
      {"outsider", {"outroot"}, Status::NotTrusted, Status::NotTrusted, "Outside Signer"},
      {"expired", {"inter"}, Status::OutOfValidity, Status::Ok, "Expired Signer,O=Test PKI,C=CN\", serial 22 is valid 2020-01-01"},
      {"revoked", {"inter"}, Status::Ok, Status::Revoked, "Revoked Signer,O=Test PKI,C=CN\", serial 24 is revoked by CRL"},
      // Key usage is the seal checks' business, not the chain's.
      {"nods", {"inter"}, Status::Ok, Status::Ok, "not revoked"},
      // A self-signed certificate that is not an anchor.
      {"outroot", {}, Status::NotTrusted, Status::NotTrusted, "self-signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    const trust::ChainReport r = check(c.cert, c.carried);
    EXPECT_EQ(r.chain, c.chain) << r.trace;
    if (c.chain == Status::Ok || c.chain == Status::OutOfValidity) {
      EXPECT_EQ(r.revocation, c.revocation) << r.trace;
    }
    EXPECT_NE(r.trace.find(c.trace), std::string::npos) << r.trace;
  }
}

TEST_F(TrustTest, AlteredSignatureDoesNotChain) {
  put("anchors", {"root.pem"});
  for (const std::string name : {"signer", "inter"}) {
    SCOPED_TRACE(name);
    Bytes signer = cliPki().cert("signer"), inter = cliPki().cert("inter");
    Bytes& victim = name == "signer" ? signer : inter;
    victim[victim.size() - 5] ^= 0x01;  // inside the signature value
    const trust::ChainReport r = trust::check(config(), signer, {inter}, kMid);
    EXPECT_EQ(r.chain, Status::NotTrusted) << r.trace;
  }
}

TEST_F(TrustTest, IntermediatesFromTheAnchorsPlaceAndDerFiles) {
  // A DER root and a PEM intermediate in a directory.
  ASSERT_EQ(std::system(("openssl x509 -in '" + cliPki().path("root.pem") + "' -outform DER -out '" + dir +
                         "/anchors/root.cer'").c_str()),
            0);
  put("anchors", {"inter.pem"});
  std::ofstream(dir + "/anchors/README") << "not a certificate\n";
  const trust::ChainReport r = check("signer", {});
  EXPECT_EQ(r.chain, Status::Ok) << r.trace;
  EXPECT_NE(r.trace.find("README: no certificate; skipped"), std::string::npos) << r.trace;
  // The intermediate's revocation by the root is checked only with the root's CRL.
  EXPECT_NE(r.trace.find("no CRL of subject \"CN=Test Root CA"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("no CRL of subject \"CN=Test Intermediate CA"), std::string::npos) << r.trace;
}

TEST_F(TrustTest, AnchorsInOneFile) {
  const std::string both = dir + "/anchors.pem";
  std::ofstream out(both);
  for (const char* f : {"outroot.pem", "root.pem"}) out << std::ifstream(cliPki().path(f)).rdbuf();
  out.close();
  const trust::ChainReport r = trust::check({both, ""}, cliPki().cert("signer"), {cliPki().cert("inter")}, kMid);
  EXPECT_EQ(r.chain, Status::Ok) << r.trace;
  EXPECT_EQ(r.revocation, Status::Ok) << r.trace;
}

TEST_F(TrustTest, CrlsThatDoNotCount) {
  put("anchors", {"root.pem"});
  // A CRL naming the intermediate but signed by another key: refused, even
  // for a certificate it does not list.
  put("crl", {"forged.crl"});
  trust::ChainReport r = check("signer");
  EXPECT_EQ(r.revocation, Status::BadCrl) << r.trace;
  EXPECT_NE(r.trace.find("forged.crl names subject \"CN=Test Intermediate CA"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("does not verify"), std::string::npos) << r.trace;

  // A CRL past its next update still revokes, and says so.
  std::filesystem::remove(dir + "/crl/forged.crl");
  put("crl", {"stale.crl"});
  r = check("revoked");
  EXPECT_EQ(r.revocation, Status::Revoked) << r.trace;
  EXPECT_NE(r.trace.find("stale.crl is past its next update 2024-01-02 00:00:00 UTC; used"), std::string::npos)
      << r.trace;
}

TEST_F(TrustTest, SigningTimeAgainstValidity) {
  put("anchors", {"root.pem"});
  // The PKI's certificates begin 2024-01-01 00:00:00 UTC.
  EXPECT_EQ(check("signer", {"inter"}, trust::exactly(at("231231235959Z"))).chain, Status::OutOfValidity);
  EXPECT_EQ(check("signer", {"inter"}, trust::exactly(at("20240101000000Z"))).chain, Status::Ok);
  // A local time of an unknown zone: 2023-12-31 13:00 read in UTC-12 is
  // 2024-01-01 01:00 UTC, so the boundary does not fail it; half a day
  // earlier does.
  EXPECT_EQ(check("signer", {"inter"}, trust::anyZone(at("231231130000Z"))).chain, Status::Ok);
  EXPECT_EQ(check("signer", {"inter"}, trust::anyZone(at("231231110000Z"))).chain, Status::OutOfValidity);
  // The expired certificate at a time it was valid.
  EXPECT_EQ(check("expired", {"inter"}, trust::exactly(at("200601000000Z"))).chain, Status::Ok);
  // At the end: UTC+14 reads the last second of the expired certificate 14 hours later.
  EXPECT_EQ(check("expired", {"inter"}, trust::anyZone(at("210101135959Z"))).chain, Status::Ok);
  EXPECT_EQ(check("expired", {"inter"}, trust::anyZone(at("210101140001Z"))).chain, Status::OutOfValidity);
}

TEST_F(TrustTest, TimeTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::time_t want;
  } cases[] = {
      {"250601120000Z", true, 1748779200},
      {"20250601120000Z", true, 1748779200},
      {"20250601200000+0800", true, 1748779200},
      // No zone: local time, read as if UTC.
      {"20250601120000", true, 1748779200},
      {"20250601120000.25", true, 1748779200},
      {"250601120000", true, 1748779200},
      {"20250601120000.", false, 0},
      {"250601120000.5", false, 0},
      {"2506011200", false, 0},
      {"490101000000Z", true, 2493072000},
      {"500101000000Z", true, -631152000},
      {"2506011200Z", false, 0},
      {"25060112000Z", false, 0},
      {"251301120000Z", false, 0},
      {std::string("250601120000Z\0x", 15), false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::time_t t = 0;
    EXPECT_EQ(trust::parseTime(c.text, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.want);
    }
  }
  // Whether the zone is given, and the instants a text stands for.
  bool zoned = false;
  std::time_t t = 0;
  EXPECT_TRUE(trust::parseTime("20250601120000Z", t, &zoned) && zoned);
  EXPECT_TRUE(trust::parseTime("20250601200000+0800", t, &zoned) && zoned);
  EXPECT_TRUE(trust::parseTime("20250601120000", t, &zoned) && !zoned);
  trust::TimeSpan span;
  ASSERT_TRUE(trust::timeSpan("20250601120000Z", false, span));
  EXPECT_EQ(span.earliest, 1748779200);
  EXPECT_EQ(span.latest, 1748779200);
  for (const auto& [text, local] : {std::pair{"20250601120000", false}, std::pair{"250601120000Z", true}}) {
    ASSERT_TRUE(trust::timeSpan(text, local, span)) << text;
    EXPECT_EQ(span.earliest, 1748779200 - trust::kMostEast) << text;
    EXPECT_EQ(span.latest, 1748779200 + trust::kMostWest) << text;
  }
  EXPECT_FALSE(trust::timeSpan("2025", false, span));
  ERR_clear_error();
}

TEST_F(TrustTest, PlacesThatCannotBeRead) {
  put("anchors", {"root.pem"});
  struct Case {
    trust::Config config;
    std::string trace;
  } cases[] = {
      {{dir + "/none", ""}, "none: No such file or directory"},
      {{"anchors", ""}, "\"anchors\" is not an absolute path"},
      {{dir + "/crl", ""}, "holds no certificate"},  // empty directory
      {{dir + "/anchors", dir + "/missing.crl"}, "crl: " + dir + "/missing.crl"},
      {{dir + "/anchors", "relative.crl"}, "crl: \"relative.crl\" is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const trust::ChainReport r = trust::check(c.config, cliPki().cert("signer"), {cliPki().cert("inter")}, kMid);
    EXPECT_EQ(r.chain, Status::Unconfigured);
    EXPECT_EQ(r.revocation, Status::Unconfigured);
    EXPECT_NE(r.trace.find(c.trace), std::string::npos) << r.trace;
  }
}

TEST_F(TrustTest, KeptResultsFollowTheFiles) {
  put("anchors", {"root.pem"});
  EXPECT_EQ(check("revoked").revocation, Status::Ok);
  // A CRL added later is seen at the next check.
  put("crl", {"inter.crl"});
  EXPECT_EQ(check("revoked").revocation, Status::Revoked);
  // A file replaced in place (same name, other content).
  std::filesystem::copy_file(cliPki().path("other.crl"), dir + "/crl/inter.crl",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(check("revoked").revocation, Status::Ok);
  // Anchors taken away.
  std::filesystem::remove(dir + "/anchors/root.pem");
  EXPECT_EQ(check("revoked").chain, Status::Unconfigured);
  put("anchors", {"outroot.pem"});
  EXPECT_EQ(check("revoked").chain, Status::NotTrusted);
}

// Decoded certificates are kept by their whole octets: the same octets give
// the same object, other octets (a changed signature byte) their own, and
// what does not decode as a whole is never taken for a certificate.
TEST_F(TrustTest, DecodedCertificatesKeptByTheirOctets) {
  const Bytes signer = cliPki().cert("signer");
  const std::shared_ptr<X509> first = trust::certificate(signer);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(trust::certificate(signer), first);
  EXPECT_EQ(trust::certName(signer).rfind("subject \"CN=Test Signer,O=Test PKI,C=CN\", serial ", 0), 0u);

  Bytes altered = signer;
  altered[altered.size() - 2] ^= 1;
  const std::shared_ptr<X509> other = trust::certificate(altered);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_NE(X509_cmp(other.get(), first.get()), 0);

  Bytes longer = signer;
  longer.push_back(0);
  const Bytes cut(signer.begin(), signer.end() - 1);
  for (const Bytes& bad : {longer, cut, Bytes()}) {
    EXPECT_EQ(trust::certificate(bad), nullptr);
    EXPECT_EQ(trust::certName(bad), "a certificate that does not decode");
  }
}

TEST_F(TrustTest, Describe) {
  put("anchors", {"root.pem"});
  put("crl", {"inter.crl", "stale.crl"});
  std::string text;
  EXPECT_TRUE(trust::describe(config(), text));
  EXPECT_NE(text.find("anchor subject \"CN=Test Root CA,O=Test PKI,C=CN\", serial 01, valid"), std::string::npos)
      << text;
  EXPECT_NE(text.find("stale.crl, issuer \"CN=Test Intermediate CA,O=Test PKI,C=CN\", next update 2024-01-02 "
                      "00:00:00 UTC (overdue)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(trust::describe({dir + "/none", ""}, text));
}

}  // namespace
