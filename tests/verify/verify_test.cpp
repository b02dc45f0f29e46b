// OES_Digest and OES_Verify through the exported entry points of the built
// plug-in, against signatures made with OpenSSL's own SM2.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "plugin.h"
#include "support.h"

namespace {

using support::Bytes;
using support::pki;

// Checks the digest and verify entry points by their return codes and outputs. Digest calls come
// in pairs, a length query with no buffer and then a filling call; 4375 refuses the method, and
// 4371 a missing length pointer or a small buffer. Verify tests share one signature made in SetUp
// and a spec that encodes to the same octets; they change the spec or the octets and expect 4386
// if the result decodes but does not verify, and 4370 if it does not decode.
constexpr char kSm3Oid[] = "1.2.156.10197.1.401";
// Also 19 octets long and equal to kSm3Oid in the first 16, so only a comparison that reaches the
// last group tells them apart.
constexpr char kSm2Oid[] = "1.2.156.10197.1.501";

class PluginTest : public ::testing::Test {
 protected:
  PluginLibrary lib;
  // Initialised from lib, so it must be declared after it. Members are destroyed in reverse order,
  // so the library also outlives the pointer.
  decltype(&::OES_Digest) digest = OES_FN(lib, OES_Digest);

  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may call through
    // digest without checking it.
    ASSERT_TRUE(lib.loaded());
    ASSERT_NE(digest, nullptr);
  }
  int verify(const Bytes& sig) { return support::verify(lib, sig); }
};

using DigestTest = PluginTest;

TEST_F(DigestTest, LengthQueryThenFillingCallGiveOpenSslSm3) {
  const Bytes data = support::bytes("abc");
  int len = 0;
  // Without an output buffer, len is only written; its starting value of 0 does not count as a
  // buffer that is too small.
  ASSERT_EQ(digest(data.data(), 3, reinterpret_cast<const unsigned char*>(kSm3Oid), 19, nullptr, &len), 0);
  EXPECT_EQ(len, 32);
  Bytes out(32, 0);
  // Now len is read as the capacity, here the 32 left by the query.
  ASSERT_EQ(digest(data.data(), 3, reinterpret_cast<const unsigned char*>(kSm3Oid), 19, out.data(), &len), 0);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(out, testpki::sm3(data));
}

TEST_F(DigestTest, LongerAndEmptyInputs) {
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31 + 7);
  const auto m = reinterpret_cast<const unsigned char*>(kSm3Oid);
  // A length of 0, a negative length and a null pointer with length 0 all count as the empty
  // message. The large input runs over many of SM3's 64-octet blocks.
  struct Case {
    const unsigned char* data;
    int len;
    Bytes expected;
  } cases[] = {
      {big.data(), static_cast<int>(big.size()), testpki::sm3(big)},
      {big.data(), 0, testpki::sm3({})},
      {big.data(), -5, testpki::sm3({})},
      {nullptr, 0, testpki::sm3({})},
  };
  for (const Case& c : cases) {
    Bytes out(32, 0);
    int len = 32;
    ASSERT_EQ(digest(c.data, c.len, m, 19, out.data(), &len), 0) << c.len;
    EXPECT_EQ(out, c.expected) << c.len;
  }
}

TEST_F(DigestTest, SmallBufferIsRefusedUntouched) {
  Bytes out(32, 0xEE);
  int len = 31;
  // The buffer is both input and output, and its stated capacity is one octet short. Neither the
  // buffer nor len may change on refusal.
  EXPECT_EQ(digest(out.data(), 1, reinterpret_cast<const unsigned char*>(kSm3Oid), 19, out.data(), &len), 4371);
  EXPECT_EQ(len, 31);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

TEST_F(DigestTest, MethodIsCheckedFirst) {
  const auto sm2 = reinterpret_cast<const unsigned char*>(kSm2Oid);
  int len = 7;
  EXPECT_EQ(digest(nullptr, 0, sm2, 19, nullptr, &len), 4375);
  // Both the method and the length pointer are wrong here, and 4375 wins. The last call of this
  // test has a good method and the same null pointer and gives 4371, which fixes the order of the
  // checks.
  EXPECT_EQ(digest(nullptr, 0, sm2, 19, nullptr, nullptr), 4375);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(digest(nullptr, 0, nullptr, 0, nullptr, &len), 4375);
  // A short method text is refused without reading past its end.
  auto shortText = std::make_unique<unsigned char[]>(4);
  // Copies the terminator too and fills the allocation exactly, so a comparison that went on for
  // 19 octets would leave the buffer.
  std::memcpy(shortText.get(), "1.2", 4);
  EXPECT_EQ(digest(nullptr, 0, shortText.get(), 4, nullptr, &len), 4375);
  // Only 19 octets are compared; the length argument is not consulted.
  const std::string longer = std::string(kSm3Oid) + "XYZ";
  EXPECT_EQ(digest(nullptr, 0, reinterpret_cast<const unsigned char*>(longer.data()), 0, nullptr, &len), 0);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(digest(nullptr, 0, reinterpret_cast<const unsigned char*>(kSm3Oid), 19, nullptr, nullptr), 4371);
}

TEST_F(DigestTest, MethodNames) {
  const Bytes data = support::bytes("abc");
  struct Case {
    const char* method;
    int methodLen;
    int rc;
  };
  // The length may be exact (3), may count the terminator (4), or may be 0 for a terminated name.
  // "sm3 " also has length 4 but ends in a space, not a terminator, and is refused; mixed case is
  // refused too.
  const Case cases[] = {
      {"1.2.156.10197.1.401", 19, 0}, {"SM3", 3, 0},  {"sm3", 3, 0},  {"SM3", 0, 0},   {"sm3", 4, 0},
      {"Sm3", 3, 4375},               {"SM3X", 4, 4375}, {"SM", 2, 4375}, {"SM2", 3, 4375}, {"sm3 ", 4, 4375},
      {"", 0, 4375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto m = reinterpret_cast<const unsigned char*>(c.method);
    int len = 0;
    EXPECT_EQ(digest(data.data(), 3, m, c.methodLen, nullptr, &len), c.rc);
    Bytes out(32, 0);
    len = 32;
    // The filling call must give the same code as the query, so a bad method is refused whether or
    // not there is a buffer.
    ASSERT_EQ(digest(data.data(), 3, m, c.methodLen, out.data(), &len), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, testpki::sm3(data));
    }
  }
  // A name given by its length alone, with no terminator after it.
  auto exact = std::make_unique<unsigned char[]>(3);
  std::memcpy(exact.get(), "SM3", 3);
  int len = 0;
  EXPECT_EQ(digest(data.data(), 3, exact.get(), 3, nullptr, &len), 0);
  EXPECT_EQ(len, 32);
}

TEST_F(DigestTest, LengthQueryReadsNoData) {
  // The length query answers without touching the data: a length far beyond
  // the buffer is never read.
  const Bytes small(4, 0x61);
  const auto m = reinterpret_cast<const unsigned char*>("1.2.156.10197.1.401");
  int len = 0;
  // Only 4 octets exist behind this pointer, so hashing the claimed length would run far outside
  // the buffer.
  EXPECT_EQ(digest(small.data(), INT_MAX, m, 19, nullptr, &len), 0);
  EXPECT_EQ(len, 32);
  // A too small buffer is refused before any digest, likewise.
  Bytes out(32, 0xEE);
  len = 31;
  EXPECT_EQ(digest(small.data(), INT_MAX, m, 19, out.data(), &len), 4371);
  EXPECT_EQ(len, 31);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

// After SetUp, spec with its carried value and good describe the same signature. Tests copy spec
// before changing it and encode the copy without signing again.
class VerifyTest : public PluginTest {
 protected:
  testpki::SignatureSpec spec = support::signatureSpec();
  Bytes good;
  void SetUp() override {
    PluginTest::SetUp();
    good = testpki::makeSignedSignature(spec, pki().signerKey.get());
    ASSERT_FALSE(good.empty());
    // makeSignedSignature signs a copy: carry its signature value over.
    spec.signature = signatureOf(good);
  }
  static Bytes signatureOf(const Bytes& der) {
    // The signature value is the last element: BIT STRING of 1 + 64 octets.
    return Bytes(der.end() - 64, der.end());
  }
};

TEST_F(VerifyTest, OpenSslSignatureVerifies) {
  // The tests that change the spec rest on this: an unchanged spec encodes to the signed octets,
  // so a later failure is due to the change.
  EXPECT_EQ(testpki::encodeSignature(spec), good);
  EXPECT_EQ(verify(good), 0);
}

TEST_F(VerifyTest, OneChangedOctetFails) {
  // Signature octets 0 to 31 are r and 32 to 63 are s, so indices 10 and 40 hit one each. Unlike
  // in V4, the certificate is signed over, so even another certificate for the same key fails.
  // Values of 63 and 65 octets still decode and thus give 4386, not 4370.
  struct Case {
    const char* what;
    void (*change)(testpki::SignatureSpec&);
  } cases[] = {
      {"dataHash", [](testpki::SignatureSpec& s) { s.dataHash[5] ^= 0x01; }},
      {"propertyInfo", [](testpki::SignatureSpec& s) { s.propertyInfo[0] ^= 0x01; }},
      {"timeInfo", [](testpki::SignatureSpec& s) { s.timeInfo[11] = '1'; }},
      {"r", [](testpki::SignatureSpec& s) { s.signature[10] ^= 0x80; }},
      {"s", [](testpki::SignatureSpec& s) { s.signature[40] ^= 0x01; }},
      {"version", [](testpki::SignatureSpec& s) { s.version = 3; }},
      {"other certificate, same key", [](testpki::SignatureSpec& s) { s.cert = pki().signer2Der; }},
      {"not a certificate", [](testpki::SignatureSpec& s) { s.cert = support::bytes("no certificate here"); }},
      {"63-octet value", [](testpki::SignatureSpec& s) { s.signature.pop_back(); }},
      {"65-octet value", [](testpki::SignatureSpec& s) { s.signature.push_back(0); }},
  };
  for (const Case& c : cases) {
    testpki::SignatureSpec changed = spec;
    c.change(changed);
    const Bytes der = testpki::encodeSignature(changed);
    ASSERT_FALSE(der.empty()) << c.what;
    EXPECT_EQ(verify(der), 4386) << c.what;
  }
}

TEST_F(VerifyTest, OtherValueFormsOfTheSameSignatureVerify) {
  // Each number sits right-aligned in a field of 64 octets behind 32 zeros: r goes to octets 32 to
  // 63, s to 96 to 127.
  Bytes wide(128, 0);
  std::copy(spec.signature.begin(), spec.signature.begin() + 32, wide.begin() + 32);
  std::copy(spec.signature.begin() + 32, spec.signature.end(), wide.begin() + 96);
  testpki::SignatureSpec blob = spec;
  blob.signature = wide;
  EXPECT_EQ(verify(testpki::encodeSignature(blob)), 0) << "128-octet blob form";

  testpki::SignatureSpec der = spec;
  der.signature = testpki::rawToDer(spec.signature);
  // Makes sure that the value cannot be taken for the raw 64-octet form.
  ASSERT_GT(der.signature.size(), 64u);
  EXPECT_EQ(verify(testpki::encodeSignature(der)), 0) << "DER SEQUENCE { r, s } form";
}

TEST_F(VerifyTest, TrailingOctetsIgnoredTruncationRefused) {
  Bytes longer = good;
  longer.insert(longer.end(), {0x00, 0xFF, 0x30, 0x00});
  EXPECT_EQ(verify(longer), 0);
  // Cutting 65 octets removes the whole value and its count octet, and cutting size - 1 leaves a
  // single octet. In each case the outer length points past the end.
  for (size_t cut : {size_t{1}, size_t{65}, good.size() / 2, good.size() - 1}) {
    Bytes shorter(good.begin(), good.begin() + static_cast<long>(good.size() - cut));
    EXPECT_EQ(verify(shorter), 4370) << cut;
  }
}

TEST_F(VerifyTest, NoSignatureData) {
  auto verifyFn = OES_FN(lib, OES_Verify);
  // The signature is the last pointer and length pair. A null pointer with length 100 and a valid
  // pointer with length 0 are both refused, so neither argument is enough alone.
  EXPECT_EQ(verifyFn(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 100), 4370);
  EXPECT_EQ(verifyFn(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, good.data(), 0), 4370);
  EXPECT_EQ(verify(support::bytes("garbage, not DER")), 4370);
  EXPECT_EQ(verify(pki().seal), 4370) << "a seal is not a signature";
}

}  // namespace
