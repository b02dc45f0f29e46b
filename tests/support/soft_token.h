// Software tokens made by the token maker in a store folder of their own: by
// default one device, application and container, the seal in "PIC1".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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

}  // namespace support
