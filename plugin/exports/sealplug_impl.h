// The implementations behind the exports that other entry points call too;
// calling them directly keeps such calls inside the plug-in (a host symbol of
// the same name cannot take them over) and under the caller's boundary.
#pragma once

namespace entry {
int getSeal(const unsigned char* sealId, int sealIdLen, unsigned char* seal, int* sealLen);
int getSignDateTime(unsigned char* signDateTime, int* signDateTimeLen);
}  // namespace entry
