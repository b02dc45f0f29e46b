// A software token for the signing tests: one device, one application with
// the given PIN, one container with the signer's key and certificate, and
// the seal in "PIC1" (and "PIC2", "PIC3"
// holding no seal). Each token lives in a store folder of its own.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "store.h"
#include "test_pki.h"

namespace sealtest {

inline Bytes sealFile(const Bytes& seal) {
  // 32-bit little-endian data length, four octets not read, the data.
  const uint32_t n = static_cast<uint32_t>(seal.size());
  Bytes f(8 + seal.size(), 0);
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<unsigned char>(n >> (8 * i));
  std::copy(seal.begin(), seal.end(), f.begin() + 8);
  return f;
}

// Makes the store below `parent`; returns its root, or "" on failure.
inline std::string makeSoftToken(const std::string& parent, const char* pin, const Bytes& seal) {
  std::string tmpl = parent + "/token-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return "";
  const std::string root = tmpl;
  const std::string dev = softstore::deviceDir(root, "dev1");
  const std::string app = softstore::appDir(dev, "app1");
  if (!softstore::createDevice(root, "dev1", false) || !softstore::createApplication(dev, "app1", pin, 1000) ||
      !softstore::createContainer(app, "con1", pki().signerKey, pki().signerCert, pin) ||
      !softstore::writeAppFile(app, "PIC1", sealFile(seal)) || !softstore::writeAppFile(app, "PIC2", sealFile({})) ||
      !softstore::writeAppFile(app, "PIC3", sealFile({})))
    return "";
  return root;
}

}  // namespace sealtest
