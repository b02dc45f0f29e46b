// A software token for the signing tests, made by the token maker in a store
// folder of its own: one device, application and container, the seal in
// "PIC1".
#pragma once

#include <stdlib.h>

#include <string>

#include "sealmaker.h"

namespace sealtest {

struct SoftToken {
  std::string store;  // for SOFTTOKEN_STORE; empty when making it failed
  sealmaker::TokenResult made;
};

// `picture` empty: the maker draws one, as for a real seal.
inline SoftToken makeSoftToken(const std::string& parent, const std::string& pin,
                               const sealmaker::Bytes& picture = {}) {
  SoftToken t;
  std::string dir = parent + "/token-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return t;
  sealmaker::TokenSpec spec;
  spec.store = dir;
  spec.pin = pin;
  spec.maxRetries = 1000;  // the wrong-PIN cases must not lock it
  spec.seal.picture = picture;
  std::string error;
  if (sealmaker::createToken(spec, &t.made, &error)) t.store = dir;
  return t;
}

}  // namespace sealtest
