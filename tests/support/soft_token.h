// Software tokens made by the token maker in a store folder of their own: by
// default one device, application and container, the seal in "PIC1".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sealmaker.h"
#include "support.h"

namespace support {

struct SoftToken {
  std::string store;  // for SOFTTOKEN_STORE; empty when making it failed
  std::string error;  // why it failed
  sealmaker::TokenResult made;
};

// support::pki()'s signer key and certificate on the token, and `seal` (if
// any) in its seal file: for tests that check what the token gives against
// that PKI.
inline sealmaker::GivenIdentity pkiSigner(const sealmaker::Bytes& seal = {}) {
  const support::Pki& pki = support::pki();
  sealmaker::GivenIdentity id;
  id.signerKey = pki.signerKey.get();
  id.signerCert = pki.signerDer;
  id.makerCert = pki.makerDer;
  id.seal = seal;
  return id;
}

// The token `spec` describes, in the store folder it names (made by the test).
inline ::testing::AssertionResult madeToken(const sealmaker::TokenSpec& spec) {
  std::string error;
  if (sealmaker::createToken(spec, nullptr, &error)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the token maker failed: " << error;
}

// The token `layout` describes, in a new store folder under `parent` (its
// own store field is not used).
inline SoftToken makeSoftToken(const std::string& parent, sealmaker::TokenSpec layout) {
  SoftToken t;
  std::string dir = parent + "/token-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    t.error = "cannot make a folder under " + parent;
    return t;
  }
  layout.store = dir;
  if (sealmaker::createToken(layout, &t.made, &t.error)) t.store = dir;
  return t;
}

// `picture` empty: the maker draws one, as for a real seal.
inline SoftToken makeSoftToken(const std::string& parent, const std::string& pin,
                               const sealmaker::Bytes& picture = {}) {
  sealmaker::TokenSpec spec;
  spec.pin = pin;
  spec.maxRetries = 1000;  // the wrong-PIN cases must not lock it
  spec.seal.picture = picture;
  return makeSoftToken(parent, spec);
}

// A software-token store of its own for every test: a scratch folder holding
// the store (closed to others, as a store root must be) and the token's call
// log, which the token finds through SOFTTOKEN_STORE and SOFTTOKEN_CALLLOG;
// the fault switch is off unless the test sets it. The token folders add
// what their tests put on the token.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/token-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(mkdir(store().c_str(), 0700), 0);
    setenv("SOFTTOKEN_STORE", store().c_str(), 1);
    setenv("SOFTTOKEN_CALLLOG", logPath().c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
  }
  void TearDown() override {
    unsetenv("SOFTTOKEN_FAIL");
    unsetenv("SOFTTOKEN_CALLLOG");
    unsetenv("SOFTTOKEN_STORE");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string store() const { return dir + "/store"; }
  std::string logPath() const { return dir + "/calls.log"; }
  void clearLog() const { std::filesystem::remove(logPath()); }
  // SOFTTOKEN_FAIL, e.g. "SKF_ReadFile:PIC1@8"; empty switches it off.
  void fault(const std::string& spec) {
    if (spec.empty())
      unsetenv("SOFTTOKEN_FAIL");
    else
      setenv("SOFTTOKEN_FAIL", spec.c_str(), 1);
  }
  void addDevice(const std::string& dev, bool unplugged = false) {
    std::string error;
    ASSERT_TRUE(sealmaker::addDevice(store(), dev, unplugged, &error)) << error;
  }

  std::string dir;  // the scratch folder
};

// The token of the reader's tests: one device, one application with `pin`,
// one container with the signer's key and certificate, `seal` in "PIC1"
// (behind its 8-byte header whose unread octets are not zero, so that a
// reader that read them would be caught) and empty "PIC2" and "PIC3".
inline sealmaker::TokenSpec oneSealToken(const std::string& pin, const Bytes& seal) {
  sealmaker::TokenSpec spec;
  spec.devices = {"dev1"};
  spec.application = "app1";
  spec.container = "con1";
  spec.pin = pin;
  spec.maxRetries = 1000;
  spec.identity = pkiSigner();
  spec.extraFiles = {{"PIC1", sealFile(seal)}, {"PIC2", sealFile({})}, {"PIC3", sealFile({})}};
  return spec;
}

// A program's arguments and this process's environment with
// SOFTTOKEN_STORE set to `store`, held with the pointer arrays exec takes:
// how a child is started on a token of its own.
class TokenCommand {
 public:
  TokenCommand(std::vector<std::string> args, const std::string& store) : args_(std::move(args)) {
    env_.push_back("SOFTTOKEN_STORE=" + store);
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("SOFTTOKEN_STORE=", 0) != 0) env_.push_back(*e);
    for (std::string& a : args_) argv_.push_back(&a[0]);
    for (std::string& e : env_) envp_.push_back(&e[0]);
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  TokenCommand(const TokenCommand&) = delete;
  TokenCommand& operator=(const TokenCommand&) = delete;
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace support
