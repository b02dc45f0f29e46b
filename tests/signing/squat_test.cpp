// Another user squatting the signing service's port while the service is not
// running, answering every PIN request with a wrong PIN to lock the token:
// the plug-in, driven through its exports, sends it nothing, answers as when
// no service runs and never touches the token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foreign.h"
#include "loopback_server.h"
#include "plugin_loader.h"
#include "soft_token.h"
#include "trace_files.h"

namespace {

constexpr char kPin[] = "Pin-12345678";
constexpr char kOwnerTrace[] = "/tmp/zamlog/SendAndReceive_owner";

class SquatTest : public ::testing::Test {
 protected:
  std::string base;
  support::SoftToken token;
  std::string callLog;
  PluginLibrary lib;
  decltype(&::OES_Sign) signFn = OES_FN(lib, OES_Sign);
  decltype(&::OES_GetProviderInfo) providerInfo = OES_FN(lib, OES_GetProviderInfo);

  void SetUp() override {
    if (!foreign::canSwitchUser()) GTEST_SKIP() << "needs root to run a process under another user id";
    char tmpl[] = "/tmp/squattest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    token = support::makeSoftToken(base, kPin);
    ASSERT_FALSE(token.store.empty());
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
    callLog = base + "/calls";
    setenv("SOFTTOKEN_CALLLOG", callLog.c_str(), 1);
    ASSERT_TRUE(lib.loaded() && signFn && providerInfo);
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(providerInfo(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);  // makes the trace directory
    std::remove(kOwnerTrace);
  }
  void TearDown() override {
    unsetenv("SOFTTOKEN_CALLLOG");
    if (!base.empty()) std::filesystem::remove_all(base);
  }

  int lengthQuery() {
    const std::string sealId = "1100000000001";
    const unsigned char property[] = "/Doc_0/Signs/Sign_0/Signature.xml";
    const unsigned char digest[32] = {1};
    int len = -7;
    return signFn(reinterpret_cast<const unsigned char*>(sealId.data()), static_cast<int>(sealId.size()), property,
                  static_cast<int>(sizeof property - 1), digest, 32, nullptr, 0, nullptr, 0, nullptr, &len);
  }
};

TEST_F(SquatTest, PortOfAnotherUserGetsNoRequestAndTheTokenIsLeftAlone) {
  {
    // The wrong PIN it would answer with is long enough to reach the token.
    foreign::Listener squatter(9990, "00000000");
    ASSERT_TRUE(squatter.listening());
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(lengthQuery(), 4394) << attempt;
    EXPECT_EQ(squatter.connections(), 0) << "the PIN request went to another user";
    EXPECT_EQ(support::readAll(callLog), "") << "the token was used";
    const std::string trace = support::readAll(kOwnerTrace);
    EXPECT_NE(trace.find("127.0.0.1:9990 is held by user 65534"), std::string::npos) << trace;
    EXPECT_NE(trace.find("not sent"), std::string::npos) << trace;
  }
  // Once our own service holds the port, the same call signs: the token is
  // intact and the PIN retry counter untouched.
  support::PinServer service(kPin);
  ASSERT_TRUE(service.listening());
  EXPECT_EQ(lengthQuery(), 0);
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
