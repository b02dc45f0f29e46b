// Seal listing and retrieval: the seal on the token, its picture, and the
// seal cache file that spares signing another trip to the token. Seals of
// both layouts (GM/T 0031 and GB/T 38540) are listed and handed out alike.

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "myasn1.h"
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

// A decoded seal of either layout (GM/T 0031 or GB/T 38540) and the parts
// of it that listing and the picture need; null parts when it does not
// decode or lacks them.
struct DecodedSeal {
  myasn1::Seal seal;
  const ASN1_STRING* esID = nullptr;
  const ASN1_STRING* name = nullptr;
  const MYSES_ESPictureInfo* picture = nullptr;
};

DecodedSeal decodeSeal(const unsigned char* der, size_t len) {
  DecodedSeal d;
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return d;
  d.seal = myasn1::decodeSeal(der, static_cast<long>(len));
  if (d.seal.v1 && d.seal.v1->esealInfo != nullptr) {
    const MYSES_SealInfo* info = d.seal.v1->esealInfo;
    d.esID = info->esID;
    d.name = info->property != nullptr ? info->property->name : nullptr;
    d.picture = info->picture;
  } else if (d.seal.v4 && d.seal.v4->eSealInfo != nullptr) {
    const MYSES_SealInfoV4* info = d.seal.v4->eSealInfo;
    d.esID = info->esID;
    d.name = info->property != nullptr ? info->property->name : nullptr;
    d.picture = info->picture;
  }
  return d;
}

// The octets of a string element up to its first zero byte.
std::string textOf(const ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr || s->length <= 0) return std::string();
  const char* p = reinterpret_cast<const char*>(s->data);
  return std::string(p, strnlen(p, static_cast<size_t>(s->length)));
}

int getSealList(unsigned char* list, int* listLen) {
  if (listLen == nullptr) return oes::BAD_PARAMETER;
  std::vector<unsigned char> data;
  int rc = readToken(data);
  if (rc != oes::OK) return rc;

  std::string id, name;
  {
    DecodedSeal seal = decodeSeal(data.data(), data.size());
    if (seal.esID == nullptr || seal.name == nullptr) return oes::BAD_SEAL_DATA;
    sealcache::store(data);
    id = textOf(seal.esID);
    name = textOf(seal.name);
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
  DecodedSeal decoded = decodeSeal(seal, static_cast<size_t>(sealLen));
  if (decoded.picture == nullptr) return oes::BAD_SEAL_DATA;
  const MYSES_ESPictureInfo* pic = decoded.picture;
  if (pic->data == nullptr || pic->width == nullptr || pic->height == nullptr) return oes::BAD_SEAL_DATA;

  *width = static_cast<int>(AsnIntegerToLong(pic->width));
  *height = static_cast<int>(AsnIntegerToLong(pic->height));
  *pictureLen = pic->data->length;
  if (picture != nullptr && pic->data->length > 0) memcpy(picture, pic->data->data, static_cast<size_t>(pic->data->length));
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
    DecodedSeal decoded = decodeSeal(data.data(), data.size());
    if (decoded.esID == nullptr) return oes::BAD_SEAL_DATA;
    const ASN1_STRING* esId = decoded.esID;
    // Only the seal's own identifier length is compared, and never more than
    // the reader passed: a shorter identifier does not name this seal.
    const int n = esId->length;
    matches = n >= 0 && sealIdLen >= n && (n == 0 || memcmp(sealId, esId->data, static_cast<size_t>(n)) == 0);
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
