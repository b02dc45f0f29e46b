// The seal plug-in as a reader sees it: a shared library loaded by path whose
// eighteen OES_ entry points are resolved by name. Every output is fetched the
// way readers fetch it: a length query with a null buffer, then a filling call
// with a buffer of the reported size.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "sealplug.h"

class OesPlugin {
 public:
  // Returned instead of a plug-in code when the plug-in reports an output
  // length it cannot mean, or stores more than the length it announced.
  static constexpr int kBadOutput = -1;

  OesPlugin() = default;
  ~OesPlugin();
  OesPlugin(const OesPlugin&) = delete;
  OesPlugin& operator=(const OesPlugin&) = delete;

  // Loads the library and resolves every entry point; false with a reason in
  // error() when the file cannot be loaded or lacks one of them.
  bool load(const std::string& path);
  const std::string& error() const { return error_; }

  // The plug-in's own text for a code (OES_GetErrMessage), as UTF-8.
  std::string message(int code);
  // A failed call as reports show it: "OES_GetSeal failed (4374: <its text> [<gloss>])".
  std::string failure(const char* call, int code);

  struct ProviderInfo {
    std::string name, company, version, extension;
  };
  int providerInfo(ProviderInfo& out);
  int signMethod(std::string& out);
  int digestMethod(std::string& out);
  int signDateTime(std::string& out);

  struct SealEntry {
    std::string id, name;
  };
  int sealList(std::vector<SealEntry>& out);
  int seal(const std::string& id, Bytes& out);

  struct Picture {
    Bytes data;
    int width = 0, height = 0;
  };
  int sealImage(const Bytes& seal, Picture& out);
  int signImage(const Bytes& signature, Picture& out);

  // The eleven outputs of OES_GetSealInfo, in their order.
  struct SealInfo {
    std::string id, version, vendorId, type, name;
    Bytes holderCert;
    std::string validStart, validEnd, created, maker, makerAlgorithm;
  };
  int sealInfo(const Bytes& seal, SealInfo& out);

  struct SignInfo {
    long long version = 0;
    Bytes seal;
    std::string time;
    Bytes dataHash;
    std::string property;
    Bytes cert;
    std::string method;
    Bytes value;
  };
  int signInfo(const Bytes& signature, SignInfo& out);

  int digest(const Bytes& data, const std::string& method, Bytes& out);
  int sign(const std::string& sealId, const std::string& property, const Bytes& digest, Bytes& out);
  int verify(const Bytes& signature);

 private:
  template <typename Fn>
  bool bind(Fn*& slot, const char* name);

  void* handle_ = nullptr;
  std::string error_;

  decltype(&::OES_GetProviderInfo) getProviderInfo_ = nullptr;
  decltype(&::OES_GetSealList) getSealList_ = nullptr;
  decltype(&::OES_GetSeal) getSeal_ = nullptr;
  decltype(&::OES_GetSealImage) getSealImage_ = nullptr;
  decltype(&::OES_GetSealInfo) getSealInfo_ = nullptr;
  decltype(&::OES_GetSignImage) getSignImage_ = nullptr;
  decltype(&::OES_GetSignDateTime) getSignDateTime_ = nullptr;
  decltype(&::OES_GetSignMethod) getSignMethod_ = nullptr;
  decltype(&::OES_GetDigestMethod) getDigestMethod_ = nullptr;
  decltype(&::OES_Digest) digest_ = nullptr;
  decltype(&::OES_Verify) verify_ = nullptr;
  decltype(&::OES_GetErrMessage) getErrMessage_ = nullptr;
  decltype(&::OES_Login) login_ = nullptr;
  decltype(&::OES_Logout) logout_ = nullptr;
  decltype(&::OES_GetSignInfo) getSignInfo_ = nullptr;
  decltype(&::OES_ProtectSign) protectSign_ = nullptr;
  decltype(&::OES_CancelSeal) cancelSeal_ = nullptr;
  decltype(&::OES_Sign) sign_ = nullptr;
};
