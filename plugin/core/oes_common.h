// What the entry points share: return codes, the token message buffer and the
// small conversion routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/asn1.h>
#include <openssl/err.h>

#include "osslptr.h"

#include "sealplug.h"

namespace oes {
// The codes of the OES_ interface (sealplug.h), by their short names.
enum Code : int {
  OK = OES_OK,
  CANCELLED = OES_CANCELLED,
  BAD_SIGNATURE_DATA = OES_BAD_SIGNATURE_DATA,
  BAD_PARAMETER = OES_BAD_PARAMETER,
  KEY_READ_FAILED = OES_KEY_READ_FAILED,
  BAD_SEAL_DATA = OES_BAD_SEAL_DATA,
  SEAL_NOT_FOUND = OES_SEAL_NOT_FOUND,
  UNSUPPORTED_ALGORITHM = OES_UNSUPPORTED_ALGORITHM,
  INTERNAL_ERROR = OES_INTERNAL_ERROR,
  KEY_LIBRARY_FAILED = OES_KEY_LIBRARY_FAILED,
  CERT_READ_FAILED = OES_CERT_READ_FAILED,
  SIGN_FAILED = OES_SIGN_FAILED,
  PIN_TOO_SHORT = OES_PIN_TOO_SHORT,
  SEAL_NOT_VALID = OES_SEAL_NOT_VALID,
  MAKER_NOT_TRUSTED = OES_MAKER_NOT_TRUSTED,
  VERIFY_FAILED = OES_VERIFY_FAILED,
  SIGNER_NOT_TRUSTED = OES_SIGNER_NOT_TRUSTED,
  CERT_NOT_VALID = OES_CERT_NOT_VALID,
  CRL_NOT_TRUSTED = OES_CRL_NOT_TRUSTED,
  NO_SIGNING_USAGE = OES_NO_SIGNING_USAGE,
  CERT_REVOKED = OES_CERT_REVOKED,
  NOT_A_HOLDER = OES_NOT_A_HOLDER,
  SERVICE_UNREACHABLE = OES_SERVICE_UNREACHABLE,
  CONFIG_ERROR = OES_CONFIG_ERROR,
};

// The fixed message of a code, or null for the codes whose text is the token's
// (4372, 4378, 4379). Unknown codes give the "unknown error" text.
const char* fixedMessage(unsigned long long code);
bool isTokenMessageCode(unsigned long long code);

// The methods the provider announces and uses: SM2 signature with SM3, and SM3.
constexpr char kSignMethod[] = "1.2.156.10197.1.501";
constexpr char kDigestMethod[] = "1.2.156.10197.1.401";

constexpr size_t kTokenMessageSize = 1024;
void clearTokenMessage();

#ifdef SEAL_FAULT_HOOKS
// Only in the test build of the plug-in: throws when a test armed it.
void faultPoint();
#endif

// The C boundary of every export: runs its implementation so that no
// exception reaches the reader's C frames (any exception gives 4376, whose
// text the reader gets like every other), and the reader's error queue is
// left as it was.
template <typename... Params, typename... Args>
int guarded(int (*impl)(Params...), Args... args) noexcept {
  OpenSslErrorMark mark;
  try {
#ifdef SEAL_FAULT_HOOKS
    faultPoint();
#endif
    return impl(args...);
  } catch (...) {
    return INTERNAL_ERROR;
  }
}
}  // namespace oes

// The token message buffer: the failure text of the last token operation.
extern char g_pcErr[oes::kTokenMessageSize];

bool CopyToEx(const unsigned char* src, int n, unsigned char* dst, int* len);
void utcstringFormat(const unsigned char* time, unsigned long long count, unsigned char* out, int* len);
// An INTEGER as a number: -1 for null or no memory, saturated beyond the
// 64-bit range.
long long AsnIntegerToLong(const ASN1_INTEGER* value);
// A new INTEGER from decimal digits; null when they are not a number.
ASN1_INTEGER* CharToAsnInteger(const char* decimal);
