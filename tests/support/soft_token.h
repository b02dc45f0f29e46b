// Software tokens made by the token maker in a store folder of their own: by
// default one device, application and container, the seal in "PIC1".
#pragma once

#include <stdlib.h>

#include <string>

#include "sealmaker.h"

namespace sealtest {

struct SoftToken {
  std::string store;  // for SOFTTOKEN_STORE; empty when making it failed
  std::string error;  // why it failed
  sealmaker::TokenResult made;
};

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

}  // namespace sealtest
