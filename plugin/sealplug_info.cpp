// Seal and signature information (not built yet).

#include "sealplug.h"
#include "oes_common.h"

int OES_GetSealInfo(const unsigned char*, int, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*) { return oes::INTERNAL_ERROR; }

int OES_GetSignInfo(const unsigned char*, int, long long*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*, unsigned char*, int*) { return oes::INTERNAL_ERROR; }

int OES_GetSignImage(const unsigned char*, int, int, unsigned char*, int*, int*, int*) { return oes::INTERNAL_ERROR; }

