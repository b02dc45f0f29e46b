// The software token loaded by its install path, as the plug-in loads it, and
// a fixture that gives every test a store of its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sealconfig.h"
#include "skfapi.h"
#include "soft_token.h"
#include "support.h"
#include "testpki.h"

using Bytes = std::vector<unsigned char>;

struct SkfLib {
  void* handle = nullptr;
#define SKF_SLOT(name) PFN_##name name = nullptr;
  SKF_SLOT(SKF_EnumDev)
  SKF_SLOT(SKF_ConnectDev)
  SKF_SLOT(SKF_EnumApplication)
  SKF_SLOT(SKF_OpenApplication)
  SKF_SLOT(SKF_VerifyPIN)
  SKF_SLOT(SKF_EnumContainer)
  SKF_SLOT(SKF_OpenContainer)
  SKF_SLOT(SKF_ExportCertificate)
  SKF_SLOT(SKF_CloseHandle)
  SKF_SLOT(SKF_CloseContainer)
  SKF_SLOT(SKF_CloseApplication)
  SKF_SLOT(SKF_DisConnectDev)
  SKF_SLOT(SKF_ExportPublicKey)
  SKF_SLOT(SKF_DigestInit)
  SKF_SLOT(SKF_Digest)
  SKF_SLOT(SKF_DigestUpdate)
  SKF_SLOT(SKF_DigestFinal)
  SKF_SLOT(SKF_ECCSignData)
  SKF_SLOT(SKF_ECCVerify)
  SKF_SLOT(SKF_GetFileInfo)
  SKF_SLOT(SKF_ReadFile)
  SKF_SLOT(SKF_WriteFile)
  SKF_SLOT(SKF_CreateFile)
  SKF_SLOT(SKF_EnumFiles)
#undef SKF_SLOT
};

// Loaded once per test program and kept, as the plug-in keeps it.
const SkfLib& skf();

using support::sealFile;

// support::TokenTest with the library loaded and a token of a fresh key.
class TokenTest : public support::TokenTest {
 protected:
  static constexpr const char* kPin = "246810";
  static constexpr uint32_t kRetries = 3;

  void SetUp() override;

  // Device DEV1, application APP1 (user PIN kPin, `retries` tries),
  // container CON1 with a fresh SM2 key and a certificate for it, and the
  // files given.
  void makeToken(const std::vector<std::pair<std::string, Bytes>>& files = {}, uint32_t retries = kRetries);
  std::vector<std::string> logLines() const;

  const SkfLib& lib = skf();
  testpki::PkeyPtr key;  // the container's key pair, kept by the test to check against
  Bytes certDer;
};

// Opens DEV1 / APP1 / CON1 and closes them again in the token order.
class Session {
 public:
  explicit Session(const SkfLib& lib, bool login = true, const char* pin = "246810");
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ULONG loginRc = SAR_FAIL;
  ULONG retries = 0;

 private:
  const SkfLib& lib_;
};

// Names of a NUL-separated list ended by an empty name.
std::vector<std::string> splitNames(const char* list, size_t size);
