// What the export files share: the implementations behind the exports that
// other entry points call too, and the two-call output.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "sealchecks.h"

// Calling these directly keeps such calls inside the plug-in (a host symbol
// of the same name cannot take them over) and under the caller's boundary.
namespace entry {
int getSeal(const unsigned char* sealId, int sealIdLen, unsigned char* seal, int* sealLen);
int getSignDateTime(unsigned char* signDateTime, int* signDateTimeLen);
}  // namespace entry

namespace kinds {
class Seal;
class SignedValue;
}  // namespace kinds

// The seal and trust checks the settings file asks for (sealplug_checks.cpp).
namespace checks {
// After the signature value verified: 0, or the code of the first check
// that fails (4396 when the settings refuse).
int verifyBeyondValue(const kinds::SignedValue& value);
// What the settings ask of OES_Sign: 4396 when they refuse, else 0 with
// `wanted` set when the seal and the token's certificate are to be checked.
int signingPolicy(bool& wanted);
// Placing `seal` with the token's certificate now, as verification at the
// settings' level would judge it: 0 or the code.
int checkPlacement(const kinds::Seal& seal, const unsigned char* cert, int certLen);
// OES_Verify's checks of the signed value in `len` octets at `der`, one by
// one, for a report that shows each: `valueCode` the value's own verdict
// (4370 when no kind reads it), the settings' level, every check beyond the
// value with its result in order (run whatever the value's verdict), and the
// code OES_Verify gives (4396 when the settings refuse). Writes no trace.
int verifyEach(const unsigned char* der, size_t len, int& valueCode, sealchecks::Level& level,
               std::vector<sealchecks::Result>& each);
}  // namespace checks

// Outputs of the two-call pattern without a capacity: the length is always
// stored, and a buffer, when given, receives exactly that many octets.
namespace out {
inline void put(const void* data, size_t n, unsigned char* buf, int* len) {
  *len = static_cast<int>(n);
  if (buf != nullptr && n > 0) std::memcpy(buf, data, n);
}
inline void put(const std::vector<unsigned char>& data, unsigned char* buf, int* len) {
  put(data.data(), data.size(), buf, len);
}
inline void put(const std::string& text, unsigned char* buf, int* len) { put(text.data(), text.size(), buf, len); }
}  // namespace out
