// A token as the token maker makes it, read and used through the plug-in's
// exports and ukOperator: list, seal, picture, certificate and signature.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>

#include "oes_common.h"
#include "plugin_loader.h"
#include "sealmaker.h"
#include "soft_token.h"
#include "token_env.h"
#include "ukoperator.h"

namespace {

using tokenenv::Bytes;

// SetUp has a complete token made in the fixture's folder and keeps the maker's result in made.
// The tests then compare what comes back through the token library with the bytes the maker put
// in.
class MakerTokenTest : public tokenenv::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_TRUE(lib.loaded()) << dlerror();
    sealmaker::TokenSpec spec;
    spec.pin = tokenenv::kPin;
    const support::SoftToken token = support::makeSoftToken(dir, spec);
    ASSERT_FALSE(token.store.empty()) << token.error;
    made = token.made;
    // The maker's store instead of the fixture's empty one; the fixture
    // removes both with its folder.
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
  }
  PluginLibrary lib;
  sealmaker::TokenResult made;
};

TEST_F(MakerTokenTest, ListSealAndPicture) {
  int len = 0;
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 0);
  Bytes list(static_cast<size_t>(len));
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(list.data(), &len), 0);
  Bytes want = support::bytes("1100000000001");
  want.push_back(0);
  const Bytes name = support::bytes("测试专用章");
  want.insert(want.end(), name.begin(), name.end());
  // The entry is the identifier, a zero, the name, a zero and the zero that ends the list. That is
  // 13 + 1 + 15 + 2 = 31 bytes, as the five characters of the name take three bytes each in UTF-8.
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(list, want);

  // The reader asks for the seal by the identifier from the list.
  const unsigned char* id = list.data();
  // The length of the identifier without its closing zero. The pointer refers into list, which
  // must therefore stay unchanged until both calls are done.
  const int idLen = 13;
  ASSERT_EQ(OES_FN(lib, OES_GetSeal)(id, idLen, nullptr, &len), 0);
  Bytes seal(static_cast<size_t>(len));
  ASSERT_EQ(OES_FN(lib, OES_GetSeal)(id, idLen, seal.data(), &len), 0);
  EXPECT_EQ(seal, made.seal);

  int w = 0, h = 0;
  // Here len is passed by value as the seal length and by address for the picture length. After
  // this call it holds the picture length, so the next call has to take the seal length from
  // seal.size().
  ASSERT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), len, 0, nullptr, &len, &w, &h), 0);
  Bytes picture(static_cast<size_t>(len));
  ASSERT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), static_cast<int>(seal.size()), 0, picture.data(), &len, &w, &h),
            0);
  EXPECT_EQ(picture, made.picture);
  EXPECT_EQ(Bytes(picture.begin(), picture.begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 40);
  EXPECT_TRUE(closedInOrder());
}

TEST_F(MakerTokenTest, CertificateAndSignatureFromTheToken) {
  ukOperator op;
  SkfLibrary skf(op);
  ASSERT_NE(skf.get(), nullptr);
  char msg[oes::kTokenMessageSize] = {0};
  // GetSignCert is given no buffer size, so the buffer must have the full capacity from the start.
  // It is cut to the reported length before the comparison.
  Bytes cert(ukOperator::kSignCertCapacity);
  int certLen = 0;
  ASSERT_TRUE(op.GetSignCert(skf.get(), tokenenv::kPin, cert.data(), &certLen, msg)) << msg;
  cert.resize(static_cast<size_t>(certLen));
  EXPECT_EQ(cert, made.signerCert);

  const Bytes data = support::bytes("MYTBS_Sign stand-in");
  Bytes sig(64);
  int sigLen = 0;
  ASSERT_TRUE(op.SignIt(skf.get(), data.data(), static_cast<int>(data.size()), tokenenv::kPin, sig.data(), &sigLen,
                        msg))
      << msg;
  testpki::X509Ptr x509 = testpki::certFromDer(cert);
  ASSERT_TRUE(x509);
  // The public key is taken from the certificate the token delivered, not from the maker's result.
  // A good signature therefore also proves that the token's certificate and signing key belong
  // together.
  testpki::PkeyPtr key(X509_get_pubkey(x509.get()));
  ASSERT_TRUE(key);
  EXPECT_TRUE(testpki::verifyMessage(key.get(), data, sig));
  EXPECT_TRUE(closedInOrder());
}

}  // namespace
