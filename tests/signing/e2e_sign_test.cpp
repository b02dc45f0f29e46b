// A seal placed as in use: the installed plug-in loaded by path, the
// installed signsvc running under a real X server, its PIN dialog answered
// with xdotool (tests/service/answer-pin), the software token signing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "sealconfig.h"
#define PLUGIN_PATH SEAL_PLUGIN_PATH
#include "plugin.h"
#include "soft_token.h"
#include "svcproc.h"
#include "trace_files.h"

namespace {

using Bytes = sealmaker::Bytes;

constexpr char kPin[] = "E2e-Pin-24680";
constexpr char kSignsvc[] = SEAL_INSTALL_ROOT "/files/bin/signsvc";

// The answer-pin script; its exit status. The PIN goes through the
// environment, never the command line.
int answerPin(bool cancel) {
  // The shell runs this string, so the SEAL_PIN_ACTION prefix holds for this one command, and the
  // single quotes keep a script path with spaces whole. On Linux std::system gives a wait status
  // (exit code 1 comes back as 256), so compare the result with 0 only.
  const std::string cmd = std::string(cancel ? "SEAL_PIN_ACTION=cancel " : "") + "'" ANSWER_PIN "' 20";
  return std::system(cmd.c_str());
}

class EndToEndSign : public ::testing::Test {
 protected:
  std::string base;
  support::SoftToken token;
  PluginLibrary lib;
  svcproc::NetLib net{SEAL_NETLIB_PATH};
  std::unique_ptr<svcproc::Service> service;
  std::string sealId = "1100000000001";
  std::string propertyText = "/Doc_0/Signs/Sign_0/Signature.xml";
  Bytes property = Bytes(propertyText.begin(), propertyText.end());
  Bytes digest = Bytes(32, 0x5A);

  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    char tmpl[] = "/tmp/e2esign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    token = support::makeSoftToken(base, kPin);  // with a drawn picture, as in use
    ASSERT_FALSE(token.store.empty());
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
    setenv("SEAL_PIN", kPin, 1);
    ASSERT_TRUE(lib.loaded()) << SEAL_PLUGIN_PATH;
    ASSERT_TRUE(net.ok());
    service = std::make_unique<svcproc::Service>(kSignsvc, std::vector<std::string>{});
    ASSERT_TRUE(service->waitListening(net)) << kSignsvc;
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);
  }
  void TearDown() override {
    // GoogleTest also runs TearDown after a fatal failure in SetUp, so the pointer may be null
    // here; reset() then does nothing.
    service.reset();
    unsetenv("SEAL_PIN");
    unsetenv("SOFTTOKEN_STORE");
    EXPECT_EQ(support::traceFilesContaining(kPin), "") << "a trace file holds the PIN";
    std::filesystem::remove_all(base);
  }
  int sign(unsigned char* out, int* len) {
    return OES_FN(lib, OES_Sign)(reinterpret_cast<const unsigned char*>(sealId.data()),
                                 static_cast<int>(sealId.size()), property.data(), static_cast<int>(property.size()),
                                 digest.data(), static_cast<int>(digest.size()), nullptr, 0, nullptr, 0, out, len);
  }
};

TEST_F(EndToEndSign, SealPlacedWithThePinTypedIntoTheServiceDialog) {
  auto answered = std::async(std::launch::async, [] { return answerPin(false); });
  int len = 0;
  ASSERT_EQ(sign(nullptr, &len), 0);
  ASSERT_EQ(answered.get(), 0);
  ASSERT_GT(len, 0);
  Bytes sig(static_cast<size_t>(len));
  int len2 = len;
  ASSERT_EQ(sign(sig.data(), &len2), 0) << "the filling call signs without a dialog";
  EXPECT_EQ(len2, len);

  EXPECT_EQ(support::verify(lib, sig), 0);

  // The signature's picture is the picture of the seal on the token.
  auto signImage = OES_FN(lib, OES_GetSignImage);
  int pl = 0, w = 0, h = 0;
  ASSERT_EQ(signImage(sig.data(), len, 0, nullptr, &pl, &w, &h), 0);
  Bytes picture(static_cast<size_t>(pl));
  ASSERT_EQ(signImage(sig.data(), len, 0, picture.data(), &pl, &w, &h), 0);
  int sl = 0;
  auto getSeal = OES_FN(lib, OES_GetSeal);
  ASSERT_EQ(getSeal(reinterpret_cast<const unsigned char*>(sealId.data()), 13, nullptr, &sl), 0);
  Bytes tokenSeal(static_cast<size_t>(sl));
  ASSERT_EQ(getSeal(reinterpret_cast<const unsigned char*>(sealId.data()), 13, tokenSeal.data(), &sl), 0);
  auto sealImage = OES_FN(lib, OES_GetSealImage);
  int tl = 0, tw = 0, th = 0;
  ASSERT_EQ(sealImage(tokenSeal.data(), sl, 0, nullptr, &tl, &tw, &th), 0);
  Bytes tokenPicture(static_cast<size_t>(tl));
  ASSERT_EQ(sealImage(tokenSeal.data(), sl, 0, tokenPicture.data(), &tl, &tw, &th), 0);
  EXPECT_EQ(picture, tokenPicture);
  EXPECT_EQ(picture, token.made.picture);
  EXPECT_GT(picture.size(), 100u) << "a drawn picture";
  EXPECT_EQ(w, tw);
  EXPECT_EQ(h, th);
  EXPECT_TRUE(service->running());
}

TEST_F(EndToEndSign, CancelledDialogGivesCode16) {
  auto answered = std::async(std::launch::async, [] { return answerPin(true); });
  // A value no call would report, so the last check shows that a cancelled query leaves the length
  // alone.
  int len = -9;
  EXPECT_EQ(sign(nullptr, &len), 16);
  EXPECT_EQ(answered.get(), 0);
  EXPECT_EQ(len, -9);
}

// Nobody answers the dialog: after the network library's 20 s the reader
// hears 4394 (the service could not be reached in time), not the short-PIN
// code, and the dialog is gone, so a PIN typed later cannot go astray.
TEST_F(EndToEndSign, UnansweredDialogGives4394AndCloses) {
  const auto dialogs = [] {
    FILE* p = popen("xdotool search --onlyvisible --name '^请输入USBKEY的PIN码$' 2>/dev/null | wc -l", "r");
    int n = -1;
    if (p && fscanf(p, "%d", &n) != 1) n = -1;
    if (p) pclose(p);
    return n;
  };
  auto call = std::async(std::launch::async, [this] {
    int len = -9;
    const int rc = sign(nullptr, &len);
    return std::make_pair(rc, len);
  });
  for (int i = 0; i < 200 && dialogs() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(dialogs(), 1) << "the dialog came up";
  const auto [rc, len] = call.get();
  EXPECT_EQ(rc, OES_SERVICE_UNREACHABLE);
  EXPECT_EQ(len, -9);
  for (int i = 0; i < 40 && dialogs() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dialogs(), 0) << "the dialog stays open for nobody";
  EXPECT_TRUE(service->running());
  int netRc = -1;
  net.send("ZAMKeepToken", &netRc);
  EXPECT_EQ(netRc, 0) << "still serving";
}

}  // namespace
