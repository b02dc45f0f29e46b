// Provider information, methods, signing time, messages and the entry points
// that have nothing to do.

#include "sealplug.h"

#include <cstring>
#include <ctime>

#include "oes_common.h"
#include "sealcache.h"
#include "sealplug_impl.h"
#include "tracelog.h"

namespace {

constexpr char kProviderName[] = "MORVASIG";
constexpr char kCompany[] = "MORVAHOLDINGS";
constexpr char kVersion[] = "V 1.0";

// A fixed text without its terminating zero.
template <size_t N>
void putText(const char (&text)[N], unsigned char* buf, int* len) {
  // N counts the literal's terminating zero, so "V 1.0" is an array of 6 and goes out as 5 octets.
  // A reader must use the length and not look for a zero.
  out::put(text, N - 1, buf, len);
}

int getProviderInfo(unsigned char* name, int* nameLen, unsigned char* company, int* companyLen,
                    unsigned char* version, int* versionLen, unsigned char*, int* extendLen) {
  // Both calls come before the null check, so a call that ends in BAD_PARAMETER has made them too.
  trace::createDir();
  sealcache::clear();
  // Only the lengths are required. A null text buffer is a length query, and the extension buffer
  // is never written: its length is reported as 0.
  if (nameLen == nullptr || companyLen == nullptr || versionLen == nullptr || extendLen == nullptr)
    return oes::BAD_PARAMETER;
  putText(kProviderName, name, nameLen);
  putText(kCompany, company, companyLen);
  putText(kVersion, version, versionLen);
  *extendLen = 0;
  return oes::OK;
}

int getSignMethod(unsigned char* signMethod, int* signMethodLen) {
  if (signMethodLen == nullptr) return oes::BAD_PARAMETER;
  putText(oes::kSignMethod, signMethod, signMethodLen);
  return oes::OK;
}

int getDigestMethod(unsigned char* digestMethod, int* digestMethodLen) {
  if (digestMethodLen == nullptr) return oes::BAD_PARAMETER;
  putText(oes::kDigestMethod, digestMethod, digestMethodLen);
  return oes::OK;
}

int getErrMessage(unsigned long long errCode, unsigned char* errMessage, int* errMessageLen) {
  // A missing length is answered with OK here, unlike the other getters, which return
  // BAD_PARAMETER.
  if (errMessageLen == nullptr) return oes::OK;
  if (oes::isTokenMessageCode(errCode)) {
    // The scan is bounded by the array, so a token text that fills g_pcErr without a zero is not
    // read past its end.
    size_t n = strnlen(g_pcErr, sizeof g_pcErr);
    CopyToEx(reinterpret_cast<const unsigned char*>(g_pcErr), static_cast<int>(n), errMessage, errMessageLen);
    // The length query, with a null buffer, must leave the text in place: the second call still
    // has to fetch it.
    if (errMessage != nullptr) oes::clearTokenMessage();
    return oes::OK;
  }
  const char* text = oes::fixedMessage(errCode);
  CopyToEx(reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)), errMessage, errMessageLen);
  return oes::OK;
}

int nothingToDo() { return oes::OK; }

}  // namespace

// The length passed in is not read as a capacity, so a buffer must hold at least the 13 octets
// that the length query reports.
int entry::getSignDateTime(unsigned char* signDateTime, int* signDateTimeLen) {
  if (signDateTimeLen == nullptr) return oes::BAD_PARAMETER;
  if (signDateTime == nullptr) {
    *signDateTimeLen = 13;
    return oes::OK;
  }
  // Local wall-clock time written as YYMMDDhhmmssZ, as the readers expect.
  char formatted[20] = {0};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // 7 March 2025, 09:05:02 gives "20250307090502Z", 15 characters; leaving out the first two
  // yields "250307090502Z", the 13 announced above.
  size_t n = strftime(formatted, sizeof formatted, "%Y%m%d%H%M%SZ", &local);
  // strftime returns 0 when the text does not fit; the length then becomes 0 instead of negative,
  // which the cast to size_t below would turn into a huge count.
  int len = n >= 2 ? static_cast<int>(n - 2) : 0;
  memcpy(signDateTime, formatted + 2, static_cast<size_t>(len));
  *signDateTimeLen = len;
  return oes::OK;
}

// Exports are noexcept, so an exception that left one would end the process through
// std::terminate. A new export needs the same oes::guarded wrapper around its implementation.
int OES_GetProviderInfo(unsigned char* name, int* nameLen, unsigned char* company, int* companyLen,
                        unsigned char* version, int* versionLen, unsigned char* extend, int* extendLen) noexcept {
  return oes::guarded(getProviderInfo, name, nameLen, company, companyLen, version, versionLen, extend, extendLen);
}
int OES_GetSignMethod(unsigned char* signMethod, int* signMethodLen) noexcept {
  return oes::guarded(getSignMethod, signMethod, signMethodLen);
}
int OES_GetDigestMethod(unsigned char* digestMethod, int* digestMethodLen) noexcept {
  return oes::guarded(getDigestMethod, digestMethod, digestMethodLen);
}
int OES_GetSignDateTime(unsigned char* signDateTime, int* signDateTimeLen) noexcept {
  return oes::guarded(entry::getSignDateTime, signDateTime, signDateTimeLen);
}
int OES_GetErrMessage(unsigned long long errCode, unsigned char* errMessage, int* errMessageLen) noexcept {
  return oes::guarded(getErrMessage, errCode, errMessage, errMessageLen);
}
// The PIN given here is not used: signing asks the user through the service.
int OES_Login(const unsigned char*, int) noexcept { return oes::guarded(nothingToDo); }
int OES_Logout(void) noexcept { return oes::guarded(nothingToDo); }
int OES_ProtectSign(void) noexcept { return oes::guarded(nothingToDo); }
int OES_CancelSeal(void) noexcept { return oes::guarded(nothingToDo); }
