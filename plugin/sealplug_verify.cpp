// Digest and verification (not built yet).

#include "sealplug.h"
#include "oes_common.h"

int OES_Digest(const unsigned char*, int, const unsigned char*, int, unsigned char*, int*) { return oes::INTERNAL_ERROR; }

int OES_Verify(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int) { return oes::INTERNAL_ERROR; }

