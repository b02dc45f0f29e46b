/*
 * Builds the tests' input data: hex text and "Key = value" files become octets and DER cases, and
 * one set of keys and certificates becomes seals and signatures. Vector files pass through
 * readVectors into blocks, whose fields Vector::text and unhex turn into values for derCases. The
 * seal and signature specs all draw on pki(), which is built on first use and kept, so that keys,
 * certificates and seals from different calls match. Bad input is reported with ADD_FAILURE, which
 * marks the running test failed but does not leave it, so callers still receive an empty or
 * partial result.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace support {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes unhex(const std::string& text) {
  Bytes out;
  // The first digit of a pair waits here and -1 means none is waiting, so blanks may even split a
  // pair: "3 0" gives the one octet 0x30.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else {
      ADD_FAILURE() << "not a hex digit in: " << text;
      return {};
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left without a partner is dropped; the octets completed before it are still returned.
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits: " << text;
  return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes sealFile(const Bytes& der, uint32_t declared) {
  Bytes f(8 + der.size(), 0xEE);
  // Lowest octet first: a declared length of 258 (0x0102) is stored as 02 01 00 00. It is not
  // checked against der.size(), so a test can declare a wrong length.
  for (size_t i = 0; i < 4; ++i) f[i] = static_cast<unsigned char>(declared >> (8 * i));
  std::copy(der.begin(), der.end(), f.begin() + 8);
  return f;
}

const std::string& Vector::text(const std::string& key) const {
  // The result is a reference, so the fallback for a missing key has to outlive the call.
  static const std::string empty;
  auto it = fields.find(key);
  if (it == fields.end()) {
    ADD_FAILURE() << "vector at line " << line << " has no " << key;
    return empty;
  }
  return it->second;
}

Bytes Vector::hexBytes(const std::string& key) const { return unhex(text(key)); }

static std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::vector<Vector> readVectors(const std::string& path) {
  std::vector<Vector> out;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  Vector cur;
  std::string raw;
  int lineNo = 0;
  // Closes the current block. Blocks without fields are skipped, so repeated blank lines or a
  // leading comment add nothing to the result.
  auto flush = [&] {
    if (!cur.fields.empty()) out.push_back(cur);
    cur = Vector();
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    // Trimming first makes a line of only blanks end a block, and drops the carriage return of a
    // CRLF file.
    const std::string line = trim(raw);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    // Only the first '=' separates, so a value may contain more of them. A key repeated within a
    // block keeps its last value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << path << ":" << lineNo << ": no '='";
      continue;
    }
    if (cur.fields.empty()) cur.line = lineNo;
    cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // The last block may end at the end of the file, with no blank line after it.
  flush();
  return out;
}

std::string dataPath(const std::string& name) { return std::string(SEAL_SUPPORT_DATA_DIR) + "/" + name; }

const std::vector<DerCase>& derCases() {
  // The file is read once per program, so a failure while reading it is charged only to the test
  // that called first.
  static const std::vector<DerCase> cases = [] {
    std::vector<DerCase> all;
    for (const Vector& v : readVectors(dataPath("malformed.txt"))) {
      DerCase c;
      c.name = v.text("Name");
      c.decodes = v.text("Decodes") == "yes";
      c.der = v.hexBytes("Der");
      all.push_back(c);
    }
    return all;
  }();
  return cases;
}

Bytes derCase(const std::string& name) {
  for (const DerCase& c : derCases())
    if (c.name == name) return c.der;
  ADD_FAILURE() << "no DER case " << name;
  return {};
}

namespace {

// Takes the Pki as an argument because pki() uses it while its own static is still being
// initialised; calling pki() from here would re-enter that initialisation.
testpki::SealSpec sealSpecOf(const Pki& p) {
  testpki::SealSpec s;
  s.certList.push_back(p.signerDer);
  s.makerCert = p.makerDer;
  s.pictureData = p.picture;
  return s;
}

}  // namespace

const Pki& pki() {
  static const Pki made = [] {
    Pki k;
    Pki* p = &k;
    testpki::CertSpec maker;
    maker.commonName = "Test Seal Maker";
    maker.organization = "Seal Maker Org";
    maker.serial = 100;
    p->makerKey = testpki::generateKey();
    p->makerCert = testpki::makeSelfSigned(p->makerKey.get(), maker);

    testpki::CertSpec signer;
    signer.commonName = "Test Signer";
    signer.serial = 101;
    p->signerKey = testpki::generateKey();
    p->signerCert = testpki::issueCert(p->signerKey.get(), signer, p->makerCert.get(), p->makerKey.get());

    testpki::CertSpec other;
    other.commonName = "Same Key Other Subject";
    other.organization = "Another Org";
    other.serial = 102;
    p->signerCert2 = testpki::issueCert(p->signerKey.get(), other, p->makerCert.get(), p->makerKey.get());

    testpki::CertSpec noCn;
    noCn.commonName.clear();
    noCn.organization = "Maker Without Name";
    noCn.serial = 103;
    // Signed with the same key as makerCert, so what the maker signs verifies under either
    // certificate.
    p->makerCertNoCn = testpki::makeSelfSigned(p->makerKey.get(), noCn);

    p->makerDer = testpki::certDer(p->makerCert.get());
    p->signerDer = testpki::certDer(p->signerCert.get());
    p->signer2Der = testpki::certDer(p->signerCert2.get());
    p->makerNoCnDer = testpki::certDer(p->makerCertNoCn.get());

    p->picture = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
    // Has to come after the DER forms and the picture are set, since sealSpecOf copies them from
    // k.
    p->seal = testpki::makeSignedSeal(sealSpecOf(k), p->makerKey.get());
    return k;
  }();
  return made;
}

testpki::SealSpec sealSpec() { return sealSpecOf(pki()); }

Bytes sampleSeal() { return testpki::makeSignedSeal(sealSpec(), pki().makerKey.get()); }

testpki::SignatureSpec signatureSpec() {
  testpki::SignatureSpec s;
  s.seal = pki().seal;
  s.dataHash = Bytes(32, 0);
  // Gives differing octets that wrap at 256: 1, 10, 19 and so on up to 253 at index 28, then 6 at
  // index 29.
  for (size_t i = 0; i < s.dataHash.size(); ++i) s.dataHash[i] = static_cast<unsigned char>(i * 9 + 1);
  s.dataHash.back() = 0x00;  // a trailing zero octet must survive as signed
  s.propertyInfo = "Doc_0/Signs/Sign_0";
  s.cert = pki().signerDer;
  return s;
}

Bytes sampleSignature() { return testpki::makeSignedSignature(signatureSpec(), pki().signerKey.get()); }

testpki::SealV4Spec sealV4Spec() {
  testpki::SealV4Spec s;
  s.certs.push_back(pki().signerDer);
  s.makerCert = pki().makerDer;
  s.pictureData = pki().picture;
  return s;
}

testpki::SignatureV4Spec signatureV4Spec(Bytes seal) {
  testpki::SignatureV4Spec s;
  // With no seal given, each call signs a new one; a given seal is used as it is, without a check.
  s.seal = seal.empty() ? testpki::makeSignedSealV4(sealV4Spec(), pki().makerKey.get()) : std::move(seal);
  s.dataHash.value = Bytes(32, 0x5A);
  s.dataHash.value[31] = 0x00;
  s.propertyInfo = "Doc_0/Signs/Sign_1";
  s.cert = pki().signerDer;
  return s;
}

Bytes incompressible(size_t n) {
  Bytes out(n);
  // The start value must not be zero: shifts and XORs would keep it zero and every octet would be
  // 0.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    // One step of the generator serves eight octets, taken from the lowest up; for n = 10 the
    // second step supplies only the last two.
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    out[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
  return out;
}

}  // namespace support
