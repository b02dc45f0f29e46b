// Software tokens made by the token maker in a store folder of their own: by
// default one device, application and container, the seal in "PIC1".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
