// What every kind of signed value (and of seal) gets alike from the entry
// points, as one table run over the kinds; what a kind does of its own is
// tested in its folder (V1: verify_test, info_test; V4: v4_verify_test,
// sigforms; digital signatures: digitalsig). A new kind is one more row.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "plugin.h"
#include "support.h"
#include "testcms.h"

namespace {

using support::Bytes;
using support::pki;

// One kind of signed value: how to make one, and what it says of itself.
struct SignedKind {
  const char* name;
  std::function<Bytes()> make;
  long long version;   // what OES_GetSignInfo reports
  bool carriesSeal;    // a seal (and so a picture) inside
};
// Test listings name the kind instead of dumping its bytes.
void PrintTo(const SignedKind& k, std::ostream* os) { *os << k.name; }

Bytes digitalSignature() {
  testpki::CmsSpec s;
  s.content = support::bytes("<ofd:Signature>placed</ofd:Signature>");
  s.signerCert = pki().signerDer;
  return testpki::makeSignedData(s, pki().signerKey.get()).der;
}

const SignedKind kSignedKinds[] = {
    {"V1", [] { return support::sampleSignature(); }, 2, true},
    {"V4", [] { return testpki::makeSignedSignatureV4(support::signatureV4Spec(), pki().signerKey.get()); }, 4, true},
    {"Digital", digitalSignature, 1, false},
};

class SignedKinds : public ::testing::TestWithParam<SignedKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    sig = GetParam().make();
    ASSERT_FALSE(sig.empty());
  }
  PluginLibrary lib;
  Bytes sig;
};

// Valid as made; its last octet (inside the signature value for every kind)
// changed, it no longer verifies; cut short, it is no signed value.
TEST_P(SignedKinds, VerifyJudgesTheValue) {
  EXPECT_EQ(support::verify(lib, sig), 0);
  Bytes changed = sig;
  changed.back() ^= 0x01;
  EXPECT_EQ(support::verify(lib, changed), 4386);
  EXPECT_EQ(support::verify(lib, Bytes(sig.begin(), sig.end() - 1)), 4370);
  EXPECT_EQ(support::verify(lib, Bytes()), 4370);
}

// The two calls give stable lengths (the facade checks them), the signer's
// certificate and SM2 as stored, a seal exactly when the kind carries one.
TEST_P(SignedKinds, SignInfoDescribesIt) {
  support::SignInfo info;
  ASSERT_EQ(support::signInfo(lib, sig, info), 0);
  EXPECT_EQ(info.versionLen, static_cast<int>(sizeof(long long)));
  EXPECT_EQ(info.version, GetParam().version);
  EXPECT_EQ(info.cert, pki().signerDer);
  EXPECT_FALSE(info.value.empty());
  EXPECT_EQ(info.seal.empty(), !GetParam().carriesSeal);
  if (GetParam().carriesSeal) {
    EXPECT_EQ(support::verify(lib, info.seal), 4370) << "a seal is no signed value";
  }
}

// A missing length pointer is refused, and a value that does not decode
// leaves every output as it was.
TEST_P(SignedKinds, SignInfoRefusesAndLeavesOutputs) {
  auto fn = OES_FN(lib, OES_GetSignInfo);
  const int n = static_cast<int>(sig.size());
  long long version = 7;
  int l[8] = {-3, -3, -3, -3, -3, -3, -3, -3};
  EXPECT_EQ(fn(sig.data(), n, &version, nullptr, nullptr, &l[1], nullptr, &l[2], nullptr, &l[3], nullptr, &l[4],
               nullptr, &l[5], nullptr, &l[6], nullptr, &l[7]),
            4371);
  EXPECT_EQ(fn(sig.data(), n - 1, &version, &l[0], nullptr, &l[1], nullptr, &l[2], nullptr, &l[3], nullptr, &l[4],
               nullptr, &l[5], nullptr, &l[6], nullptr, &l[7]),
            4370);
  EXPECT_EQ(version, 7);
  for (int len : l) EXPECT_EQ(len, -3);
}

// The picture of the seal inside, or 4373 for a kind without a seal.
TEST_P(SignedKinds, SignImageIsTheSealsPicture) {
  auto fn = OES_FN(lib, OES_GetSignImage);
  const int n = static_cast<int>(sig.size());
  int len = -1, w = -1, h = -1;
  if (!GetParam().carriesSeal) {
    EXPECT_EQ(fn(sig.data(), n, 0, nullptr, &len, &w, &h), 4373);
    return;
  }
  ASSERT_EQ(fn(sig.data(), n, 0, nullptr, &len, &w, &h), 0);
  Bytes picture(static_cast<size_t>(len));
  ASSERT_EQ(fn(sig.data(), n, 0, picture.data(), &len, &w, &h), 0);
  EXPECT_EQ(picture, pki().picture);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(fn(sig.data(), n - 1, 0, nullptr, &len, &w, &h), 4370);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignedKinds, ::testing::ValuesIn(kSignedKinds),
                         [](const ::testing::TestParamInfo<SignedKind>& i) { return std::string(i.param.name); });

// One kind of seal.
struct SealKind {
  const char* name;
  std::function<Bytes()> make;
};
// Test listings name the kind instead of dumping its bytes.
void PrintTo(const SealKind& k, std::ostream* os) { *os << k.name; }

const SealKind kSealKinds[] = {
    {"V1", [] { return pki().seal; }},
    {"V4", [] { return testpki::makeSignedSealV4(support::sealV4Spec(), pki().makerKey.get()); }},
};

class SealKinds : public ::testing::TestWithParam<SealKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    seal = GetParam().make();
    ASSERT_FALSE(seal.empty());
  }
  PluginLibrary lib;
  Bytes seal;
};

TEST_P(SealKinds, SealImageIsItsPicture) {
  auto fn = OES_FN(lib, OES_GetSealImage);
  const int n = static_cast<int>(seal.size());
  int len = -1, w = -1, h = -1;
  ASSERT_EQ(fn(seal.data(), n, 0, nullptr, &len, &w, &h), 0);
  Bytes picture(static_cast<size_t>(len));
  ASSERT_EQ(fn(seal.data(), n, 0, picture.data(), &len, &w, &h), 0);
  EXPECT_EQ(picture, pki().picture);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(fn(seal.data(), n - 1, 0, nullptr, &len, &w, &h), 4373);
}

// Identifier, first holder and maker through the two calls; a seal that does
// not decode gives 4373.
TEST_P(SealKinds, SealInfoDescribesIt) {
  auto fn = OES_FN(lib, OES_GetSealInfo);
  const int n = static_cast<int>(seal.size());
  int l[11];
  for (int& x : l) x = -1;
  auto call = [&](const unsigned char* der, int len, std::vector<Bytes>* out) {
    auto b = [&](int i) { return out != nullptr ? (*out)[static_cast<size_t>(i)].data() : nullptr; };
    return fn(der, len, b(0), &l[0], b(1), &l[1], b(2), &l[2], b(3), &l[3], b(4), &l[4], b(5), &l[5], b(6), &l[6],
              b(7), &l[7], b(8), &l[8], b(9), &l[9], b(10), &l[10]);
  };
  ASSERT_EQ(call(seal.data(), n, nullptr), 0);
  std::vector<Bytes> out;
  for (int len : l) out.emplace_back(static_cast<size_t>(len));
  ASSERT_EQ(call(seal.data(), n, &out), 0);
  EXPECT_EQ(out[0], support::bytes("1100000000001"));
  EXPECT_EQ(out[5], pki().signerDer);
  EXPECT_FALSE(out[9].empty()) << "the maker's name";
  EXPECT_EQ(out[10], support::bytes("1.2.156.10197.1.501"));
  EXPECT_EQ(call(seal.data(), n - 1, nullptr), 4373);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SealKinds, ::testing::ValuesIn(kSealKinds),
                         [](const ::testing::TestParamInfo<SealKind>& i) { return std::string(i.param.name); });

}  // namespace
