// Seal listing and retrieval: the seal on the token, its picture, and the
// seal cache file that spares signing another trip to the token. Seals of
// both layouts (GM/T 0031 and GB/T 38540) are listed and handed out alike.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kinds.h"
#include "oes_common.h"
#include "sealcache.h"
#include "sealplug.h"
#include "sealplug_impl.h"
#include "ukoperator.h"

namespace {

// Reads the token data with a length query and a filling read. Returns 0,
// 4377 or 4372 (with the token's text in g_pcErr).
int readToken(std::vector<unsigned char>& data) {
  ukOperator op;
  SkfLibrary lib(op);
  if (lib.get() == nullptr || !op.InitFunction(lib.get())) return oes::KEY_LIBRARY_FAILED;
  unsigned long long len = 0;
  if (op.KeyRead(nullptr, &len, g_pcErr) != 0) return oes::KEY_READ_FAILED;
  data.assign(len, 0);
  unsigned long long filled = len;
  if (op.KeyRead(data.data(), &filled, g_pcErr) != 0) return oes::KEY_READ_FAILED;
  return oes::OK;
}

// The fields of the seal in the token data; null when it does not decode.
std::unique_ptr<kinds::SealFields> sealFields(const std::vector<unsigned char>& data) {
  const std::unique_ptr<kinds::Seal> seal = kinds::openSeal(data.data(), data.size());
  if (!seal) return nullptr;
  return std::make_unique<kinds::SealFields>(seal->fields());
}

// The octets of a string element up to its first zero byte.
std::string textOf(const std::vector<unsigned char>& s) {
  const char* p = reinterpret_cast<const char*>(s.data());
  return std::string(p, strnlen(p, s.size()));
}

int getSealList(unsigned char* list, int* listLen) {
  if (listLen == nullptr) return oes::BAD_PARAMETER;
  std::vector<unsigned char> data;
  int rc = readToken(data);
  if (rc != oes::OK) return rc;

  std::string id, name;
  {
    const std::unique_ptr<kinds::SealFields> seal = sealFields(data);
    if (!seal) return oes::BAD_SEAL_DATA;
    sealcache::store(data);
    id = textOf(seal->esID);
    name = textOf(seal->name);
  }

  // identifier, 0, name, 0, 0
  std::vector<unsigned char> listed(id.begin(), id.end());
  listed.push_back(0);
  listed.insert(listed.end(), name.begin(), name.end());
  listed.push_back(0);
  listed.push_back(0);

  const int needed = static_cast<int>(listed.size());
  const int capacity = *listLen;
  *listLen = needed;
  if (list == nullptr) return oes::OK;
  if (capacity < needed) return oes::BAD_PARAMETER;
  memcpy(list, listed.data(), listed.size());
  return oes::OK;
}

int getSealImage(const unsigned char* seal, int sealLen, int, unsigned char* picture, int* pictureLen, int* width,
                 int* height) {
  if (pictureLen == nullptr || width == nullptr || height == nullptr || seal == nullptr)
    return oes::BAD_PARAMETER;
  if (sealLen <= 0) return oes::BAD_SEAL_DATA;
  const std::unique_ptr<kinds::Seal> decoded = kinds::openSeal(seal, static_cast<size_t>(sealLen));
  if (!decoded) return oes::BAD_SEAL_DATA;
  const kinds::Picture pic = decoded->fields().picture;
  *width = static_cast<int>(pic.width);
  *height = static_cast<int>(pic.height);
  out::put(pic.data, picture, pictureLen);
  return oes::OK;
}

}  // namespace

int entry::getSeal(const unsigned char* sealId, int sealIdLen, unsigned char* seal, int* sealLen) {
  if (sealId == nullptr || sealLen == nullptr) return oes::BAD_PARAMETER;

  std::vector<unsigned char> data;
  if (!sealcache::loadForRetrieval(data)) {
    oes::clearTokenMessage();
    int rc = readToken(data);
    if (rc != oes::OK) return rc;
  }

  bool matches = false;
  {
    const std::unique_ptr<kinds::SealFields> decoded = sealFields(data);
    if (!decoded) return oes::BAD_SEAL_DATA;
    const std::vector<unsigned char>& esId = decoded->esID;
    // Only the seal's own identifier length is compared, and never more than
    // the reader passed: a shorter identifier does not name this seal.
    const int n = static_cast<int>(esId.size());
    matches = sealIdLen >= n && (n == 0 || memcmp(sealId, esId.data(), esId.size()) == 0);
  }
  sealcache::store(data);
  if (!matches) return oes::SEAL_NOT_FOUND;

  const int count = static_cast<int>(data.size());
  if (seal == nullptr) {
    *sealLen = count;
    return oes::OK;
  }
  if (*sealLen < count) return oes::BAD_PARAMETER;
  *sealLen = count;
  memcpy(seal, data.data(), data.size());
  return oes::OK;
}

int OES_GetSealList(unsigned char* list, int* listLen) noexcept { return oes::guarded(getSealList, list, listLen); }
int OES_GetSeal(const unsigned char* sealId, int sealIdLen, unsigned char* seal, int* sealLen) noexcept {
  return oes::guarded(entry::getSeal, sealId, sealIdLen, seal, sealLen);
}
int OES_GetSealImage(const unsigned char* seal, int sealLen, int unused, unsigned char* picture, int* pictureLen,
                     int* width, int* height) noexcept {
  return oes::guarded(getSealImage, seal, sealLen, unused, picture, pictureLen, width, height);
}
