// What placing a seal gives for every kind of seal alike, as one table run
// over the kinds: a token holding a V1 or a V4 seal, the two calls of
// OES_Sign (with the facade's rule for their lengths), and the signature it
// makes described by the information entry points. What a kind writes of its
// own (value form, times, certificate place) is in forms_test and v4_test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "plugin_signing.h"
#include "soft_token.h"
#include "trace_files.h"

namespace {

using sigforms::Bytes;

constexpr char kPin[] = "Kinds-24680";

struct SealKind {
  const char* name;
  sealmaker::SealLayout layout;
  long long version;  // of the signature made
};
// Test listings name the kind instead of dumping its bytes.
void PrintTo(const SealKind& k, std::ostream* os) { *os << k.name; }

const SealKind kKinds[] = {
    {"V1", sealmaker::SealLayout::V1, 2},
    {"V4", sealmaker::SealLayout::V4, 4},
};

class SignKinds : public sigforms::PluginSigning, public ::testing::WithParamInterface<SealKind> {
 protected:
  static std::string base;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/signkinds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base); }

  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    sealmaker::TokenSpec spec;
    spec.pin = kPin;
    spec.maxRetries = 1000;
    spec.layout = GetParam().layout;
    token = support::makeSoftToken(base, spec);
    ASSERT_FALSE(token.store.empty()) << token.error;
    resetCache();
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
    sealId = spec.seal.id;
  }
  void TearDown() override {
    server.reset();
    EXPECT_EQ(support::traceFilesContaining(kPin), "") << "a trace file holds the PIN";
  }

  support::SoftToken token;
};
std::string SignKinds::base;

TEST_P(SignKinds, PlacedSignatureVerifiesAndDescribesItsInputs) {
  serve(kPin);
  Bytes sig;
  int reported = 0;
  ASSERT_EQ(signPair(sig, reported), 0);
  EXPECT_EQ(server->requests().size(), 1u) << "only the length query asks for the PIN";
  EXPECT_EQ(verify(sig), 0);

  support::SignInfo info;
  ASSERT_EQ(support::signInfo(lib, sig, info), 0);
  EXPECT_EQ(info.version, GetParam().version);
  EXPECT_EQ(info.seal, token.made.seal) << "the token's seal, octet for octet";
  EXPECT_EQ(info.hash, digest);
  EXPECT_EQ(info.property, property);
  EXPECT_EQ(info.cert, token.made.signerCert);
  EXPECT_EQ(info.method, support::bytes("1.2.156.10197.1.501"));

  auto image = OES_FN(lib, OES_GetSignImage);
  int len = 0, w = 0, h = 0;
  ASSERT_EQ(image(sig.data(), static_cast<int>(sig.size()), 0, nullptr, &len, &w, &h), 0);
  Bytes picture(static_cast<size_t>(len));
  ASSERT_EQ(image(sig.data(), static_cast<int>(sig.size()), 0, picture.data(), &len, &w, &h), 0);
  EXPECT_EQ(picture, token.made.picture);
}

// Every signature is new: the same inputs give different values that verify.
TEST_P(SignKinds, EachPlacementSignsAfresh) {
  serve(kPin);
  Bytes first, second;
  int reported = 0;
  ASSERT_EQ(signPair(first, reported), 0);
  ASSERT_EQ(signPair(second, reported), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(verify(first), 0);
  EXPECT_EQ(verify(second), 0);
}

// The PIN request's answers, the same for every kind of seal.
TEST_P(SignKinds, PinRepliesBeforeTheToken) {
  const struct {
    const char* reply;
    int rc;
  } cases[] = {{"USERCANCELED", 16}, {"1234", 4383}, {"wrong-pin-99", 4378}};
  for (const auto& c : cases) {
    serve(c.reply);
    int len = -1;
    EXPECT_EQ(sign(nullptr, &len), c.rc) << c.reply;
  }
}

// A seal identifier the token does not hold is refused, for every kind.
TEST_P(SignKinds, UnknownSealIsRefused) {
  serve(kPin);
  sealId = "no such seal";
  int len = -1;
  EXPECT_EQ(sign(nullptr, &len), 4374);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SealKind>& i) { return std::string(i.param.name); });

}  // namespace
