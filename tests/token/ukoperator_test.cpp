// GetSignCert and SignIt against the software token, through the internal
// library: the failure text of every step, the closing order after it, the
// PIN counter, the certificate capacity and the signature checked with
// OpenSSL's own SM2.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "oes_common.h"
#include "token_env.h"
#include "ukoperator.h"

namespace {

using tokenenv::Bytes;

// Wraps both operations with buffers of full size, so that a test states only the PIN and the
// data. The length starts at -1, a value no successful call may leave behind.
class SigningTest : public tokenenv::OperatorTest {
 protected:
  bool getCert(const char* pin, Bytes& cert) {
    cert.assign(ukOperator::kSignCertCapacity, 0);
    int len = -1;
    bool ok = op.GetSignCert(handle, pin, cert.data(), &len, msg);
    // The length counts only after success; after a failure the certificate comes back empty.
    cert.resize(ok ? static_cast<size_t>(len) : 0);
    return ok;
  }
  bool sign(const Bytes& data, const char* pin, Bytes& sig) {
    // The buffer keeps its full size after a failure, so callers must go by the returned bool and
    // not by the size of sig.
    sig.assign(ukOperator::kSignatureSize, 0);
    int len = -1;
    bool ok = op.SignIt(handle, data.data(), static_cast<int>(data.size()), pin, sig.data(), &len, msg);
    if (ok) {
      EXPECT_EQ(len, ukOperator::kSignatureSize);
    }
    return ok;
  }
  const Bytes data = support::bytes("content to be signed");
};

TEST_F(SigningTest, CertificateIsTheContainersAndEverythingIsClosed) {
  addToken();
  Bytes cert;
  ASSERT_TRUE(getCert(tokenenv::kPin, cert)) << message();
  EXPECT_EQ(cert, support::pki().signerDer);
  EXPECT_EQ(msg[0], 'x') << "success leaves the message buffer alone";
  EXPECT_TRUE(closedInOrder());
}

// The certificate before any PIN: no PIN is verified (the counter stays),
// the handles are closed as after GetSignCert.
TEST_F(SigningTest, CertificateWithoutThePin) {
  addToken();
  Bytes cert(ukOperator::kSignCertCapacity, 0);
  int len = -1;
  ASSERT_TRUE(op.ReadSignCert(handle, cert.data(), static_cast<int>(cert.size()), &len, msg)) << message();
  cert.resize(static_cast<size_t>(len));
  EXPECT_EQ(cert, support::pki().signerDer);
  EXPECT_EQ(pinTriesLeft(), tokenenv::kRetries);
  // The counter alone cannot prove this, since a right PIN also leaves it at kRetries; the log
  // shows whether a PIN was verified at all.
  for (const softtoken::LoggedCall& c : calls()) EXPECT_NE(c.function, "SKF_VerifyPIN");
  EXPECT_TRUE(closedInOrder());
  len = 7;
  // The buffer was cut to the exact certificate length above, so this capacity is one byte short.
  // The refusal must leave the length at 7 and not report the size needed.
  EXPECT_FALSE(op.ReadSignCert(handle, cert.data(), static_cast<int>(cert.size()) - 1, &len, msg));
  EXPECT_EQ(message(), "获取签章证书失败");
  EXPECT_EQ(len, 7);
}

TEST_F(SigningTest, SignatureVerifiesWithOpenSslOverTheSignerBoundDigest) {
  addToken();
  // SM2 uses a fresh random number for each signature, so one good result says little about the
  // next.
  for (int i = 0; i < 3; ++i) {
    Bytes sig;
    ASSERT_TRUE(sign(data, tokenenv::kPin, sig)) << message();
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(testpki::verifyMessage(support::pki().signerKey.get(), data, sig));
    Bytes other = data;
    // Changes the final 'd' (0x64) to 'e' (0x65). The signature must fail on it, which shows that
    // the check depends on the data.
    other.back() ^= 1;
    EXPECT_FALSE(testpki::verifyMessage(support::pki().signerKey.get(), other, sig));
  }
  EXPECT_TRUE(closedInOrder());
  // Signing reads no certificate: OES_Sign has it from GetSignCert.
  EXPECT_FALSE(called("SKF_ExportCertificate"));
}

TEST_F(SigningTest, EmptyDataIsSignedToo) {
  addToken();
  Bytes sig(64);
  int len = 0;
  // A null pointer is accepted with length 0. SM2 hashes a digest of the signer's identity and key
  // ahead of the message, so there is still something to sign.
  ASSERT_TRUE(op.SignIt(handle, nullptr, 0, tokenenv::kPin, sig.data(), &len, msg)) << message();
  EXPECT_TRUE(testpki::verifyMessage(support::pki().signerKey.get(), Bytes(), sig));
}

TEST_F(SigningTest, LengthQueryNeedsNeitherLibraryNorToken) {
  int len = 0;
  // A null signature buffer asks for the length only. The null library handle would otherwise give
  // the failure text for an unbound library, so success here means the query is answered before
  // binding. No token is added either.
  EXPECT_TRUE(op.SignIt(nullptr, data.data(), static_cast<int>(data.size()), tokenenv::kPin, nullptr, &len, msg));
  EXPECT_EQ(len, 64);
  EXPECT_TRUE(calls().empty());
}

// Follows the counter from 3 to 2 to 1 and back to 3. Both operations draw on the same counter,
// and the test stops at two wrong PINs so that one try is left for the right one.
TEST_F(SigningTest, WrongPinLowersTheCounterBeforeAnyContainerIsOpened) {
  addToken();
  ASSERT_EQ(pinTriesLeft(), tokenenv::kRetries);
  Bytes cert;
  EXPECT_FALSE(getCert("000000", cert));
  EXPECT_EQ(message(), "认证签章设备PIN码失败");
  EXPECT_EQ(pinTriesLeft(), tokenenv::kRetries - 1);
  EXPECT_FALSE(called("SKF_OpenContainer"));
  EXPECT_TRUE(closedInOrder());

  Bytes sig;
  EXPECT_FALSE(sign(data, "000000", sig));
  EXPECT_EQ(message(), "认证签章设备PIN码失败");
  EXPECT_EQ(pinTriesLeft(), tokenenv::kRetries - 2);
  // The text may be shown to a user or written to a file, so it must not repeat the PIN.
  EXPECT_EQ(message().find("000000"), std::string::npos);

  // The right PIN resets the counter.
  ASSERT_TRUE(getCert(tokenenv::kPin, cert)) << message();
  EXPECT_EQ(pinTriesLeft(), tokenenv::kRetries);
}

TEST_F(SigningTest, CertificateLargerThanTheBufferIsRefused) {
  addToken();
  const Bytes& der = support::pki().signerDer;
  // The buffer is 16 bytes larger than the certificate and filled with 0x5A, so a write past the
  // stated capacity shows up without leaving the allocation.
  Bytes buf(der.size() + 16, 0x5A);
  int len = 7;
  EXPECT_FALSE(op.GetSignCert(handle, tokenenv::kPin, buf.data(), static_cast<int>(der.size()) - 1, &len, msg));
  EXPECT_EQ(message(), "获取签章证书失败");
  EXPECT_EQ(len, 7);
  EXPECT_EQ(buf, Bytes(der.size() + 16, 0x5A)) << "nothing written";
  EXPECT_TRUE(closedInOrder());

  // A capacity equal to the certificate's length is enough; the byte just after it must keep its
  // 0x5A.
  ASSERT_TRUE(op.GetSignCert(handle, tokenenv::kPin, buf.data(), static_cast<int>(der.size()), &len, msg));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), der);
  EXPECT_EQ(buf[der.size()], 0x5A);
}

TEST_F(SigningTest, UnboundLibraryIsReported) {
  addToken();
  // The stub loads but lacks SKF_EnumFiles, so loading succeeds and binding fails.
  void* stub = op.GetDLLHandle(SKF_STUB_PATH);
  ASSERT_NE(stub, nullptr) << dlerror();
  Bytes buf(ukOperator::kSignCertCapacity);
  int len = 0;
  EXPECT_FALSE(op.GetSignCert(stub, tokenenv::kPin, buf.data(), &len, msg));
  EXPECT_EQ(message(), "初始化设备动态库失败");
  // Refilled because both operations give the same text here, and the first one's message would
  // otherwise pass for the second's.
  memset(msg, 'x', sizeof msg);
  Bytes sig(64);
  EXPECT_FALSE(op.SignIt(stub, data.data(), static_cast<int>(data.size()), tokenenv::kPin, sig.data(), &len, msg));
  EXPECT_EQ(message(), "初始化设备动态库失败");
  EXPECT_FALSE(op.GetSignCert(nullptr, tokenenv::kPin, buf.data(), &len, msg));
  EXPECT_EQ(message(), "初始化设备动态库失败");
  op.FreeDllHandle(stub);
  // SetUp has loaded the real library too. An empty log shows that neither operation fell back to
  // it.
  EXPECT_TRUE(calls().empty());
}

// One failing step: how the token is made to fail, and the texts of both
// operations (null where the step is not part of the operation: it then
// succeeds).
struct StepCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // The function that fails. The suffixes ":size" and ":fill" choose between the two calls that
  // export a certificate; an empty string sets no fault.
  const char* fault;
  void (*setup)(SigningTest&);  // the token layout; null: one good token
  // Null skips the certificate half of the test.
  const char* certText;
  // Null means that signing must succeed in spite of the fault.
  const char* signText;
};
// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }


void unplugged(SigningTest& t) { t.addToken("DEV1", true); }
void twoTokens(SigningTest& t) {
  t.addToken("DEV1");
  t.addToken("DEV2");
}

// The rows follow the order in which the steps run. The two operations word the ConnectDev and
// EnumContainer failures differently, so those texts must not be merged.
const StepCase kSteps[] = {
    {"EnumDev", "SKF_EnumDev", nullptr, "列举签章设备失败", "列举签章设备失败"},
    {"NoDevice", "", unplugged, "未找到签章设备", "未找到签章设备"},
    {"TwoDevices", "", twoTokens, "请确保只有一把USBKEY与计算机连接", "请确保只有一把USBKEY与计算机连接"},
    {"ConnectDev", "SKF_ConnectDev", nullptr, "打开签章设备失败", "连接签章设备失败"},
    {"EnumApplication", "SKF_EnumApplication", nullptr, "列举签章应用失败", "列举签章应用失败"},
    {"OpenApplication", "SKF_OpenApplication", nullptr, "打开签章应用失败", "打开签章应用失败"},
    {"VerifyPIN", "SKF_VerifyPIN", nullptr, "认证签章设备PIN码失败", "认证签章设备PIN码失败"},
    {"EnumContainer", "SKF_EnumContainer", nullptr, "列举签章证书失败", "列举证书失败"},
    {"OpenContainer", "SKF_OpenContainer", nullptr, "获取签章证书失败", "获取签章证书失败"},
    {"CertificateSize", "SKF_ExportCertificate:size", nullptr, "获取签章证书失败", nullptr},
    {"CertificateFill", "SKF_ExportCertificate:fill", nullptr, "获取签章证书失败", nullptr},
    {"ExportPublicKey", "SKF_ExportPublicKey", nullptr, nullptr, "获取签章公钥失败"},
    {"DigestInit", "SKF_DigestInit", nullptr, nullptr, "计算摘要失败"},
    {"Digest", "SKF_Digest", nullptr, nullptr, "计算摘要失败"},
    {"ECCSignData", "SKF_ECCSignData", nullptr, nullptr, "计算签名失败"},
    {"ECCVerify", "SKF_ECCVerify", nullptr, nullptr, "验证数字签名失败"},
};

class SigningStepTest : public SigningTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(SigningStepTest, FailureTextAndClosingOrder) {
  const StepCase& c = GetParam();
  if (c.setup != nullptr)
    c.setup(*this);
  else
    addToken();
  // The fault stays set through both halves, so each operation meets the same failing step.
  fault(c.fault);
  if (c.certText != nullptr) {
    Bytes cert;
    EXPECT_FALSE(getCert(tokenenv::kPin, cert));
    EXPECT_EQ(message(), c.certText);
    EXPECT_TRUE(closedInOrder());
  }
  // Clears the log and the message so that signing is judged alone; several rows expect the same
  // text from both operations, and a leftover would hide a missing one.
  clearCalls();
  memset(msg, 'x', sizeof msg);
  Bytes sig;
  if (c.signText != nullptr) {
    EXPECT_FALSE(sign(data, tokenenv::kPin, sig));
    EXPECT_EQ(message(), c.signText);
  } else {
    EXPECT_TRUE(sign(data, tokenenv::kPin, sig)) << "signing does not take this step: " << message();
  }
  EXPECT_TRUE(closedInOrder());
  fault("");
  // This holds for the VerifyPIN row as well: the injected failure costs no try, unlike a wrong
  // PIN.
  EXPECT_EQ(pinTriesLeft(), tokenenv::kRetries) << "a failing step is no wrong PIN";
}

INSTANTIATE_TEST_SUITE_P(Steps, SigningStepTest, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

}  // namespace
