// What the tests of this folder share: the built plug-in loaded by path, a
// stand-in PIN service on port 9990, and the two calls of OES_Sign as a
// reader makes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "plugin_loader.h"

namespace sigforms {

using Bytes = std::vector<unsigned char>;

class PluginSigning : public ::testing::Test {
 protected:
  // Empties the seal cache (and makes the trace directory) as a reader does
  // when it starts.
  void resetCache() {
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(providerInfo(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);
  }
  void serve(const std::string& reply) {
    server.reset();  // the port is free again before the next one binds it
    server = std::make_unique<support::PinServer>(reply);
    ASSERT_TRUE(server->listening());
  }

  int sign(unsigned char* out, int* len) {
    return signFn(reinterpret_cast<const unsigned char*>(sealId.data()), static_cast<int>(sealId.size()),
                  property.data(), static_cast<int>(property.size()), digest.data(), static_cast<int>(digest.size()),
                  nullptr, 0, nullptr, 0, out, len);
  }
  // The two calls. `reported` receives the length query's answer; the
  // signature is what the filling call stored, in a buffer of that size.
  int signPair(Bytes& sig, int& reported) {
    reported = -1;
    int rc = sign(nullptr, &reported);
    if (rc != 0) return rc;
    sig.assign(static_cast<size_t>(reported), 0xCC);
    int stored = reported;
    rc = sign(sig.data(), &stored);
    if (rc != 0) return rc;
    EXPECT_GT(stored, 0);
    EXPECT_LE(stored, reported) << "more than the length query announced";
    stored = std::min(std::max(stored, 0), reported);
    EXPECT_EQ(Bytes(sig.begin() + stored, sig.end()), Bytes(static_cast<size_t>(reported - stored), 0xCC))
        << "written past the stored length";
    sig.resize(static_cast<size_t>(stored));
    return 0;
  }
  int verify(const Bytes& sig) {
    return verifyFn(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(),
                    static_cast<int>(sig.size()));
  }
  std::string message(int code) {
    int len = 0;
    errMessage(static_cast<unsigned long long>(code), nullptr, &len);
    std::string t(static_cast<size_t>(len), '\0');
    errMessage(static_cast<unsigned long long>(code), reinterpret_cast<unsigned char*>(&t[0]), &len);
    return t;
  }

  PluginLibrary lib;
  decltype(&::OES_Sign) signFn = OES_FN(lib, OES_Sign);
  decltype(&::OES_Verify) verifyFn = OES_FN(lib, OES_Verify);
  decltype(&::OES_GetProviderInfo) providerInfo = OES_FN(lib, OES_GetProviderInfo);
  decltype(&::OES_GetErrMessage) errMessage = OES_FN(lib, OES_GetErrMessage);
  std::unique_ptr<support::PinServer> server;

  std::string sealId;
  Bytes property = {'/', 'D', 'o', 'c', '_', '0', '/', 'S', 'i', 'g', 'n', 's'};
  Bytes digest = Bytes(32, 0x5C);
};

}  // namespace sigforms
