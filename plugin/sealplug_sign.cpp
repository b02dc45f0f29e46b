// Signing (not built yet).

#include "sealplug.h"
#include "oes_common.h"

int OES_Sign(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, unsigned char*, int*) { return oes::INTERNAL_ERROR; }

