// Seal listing and retrieval (not built yet).

#include "sealplug.h"
#include "oes_common.h"

int OES_GetSealList(unsigned char*, int*) { return oes::INTERNAL_ERROR; }

int OES_GetSeal(const unsigned char*, int, unsigned char*, int*) { return oes::INTERNAL_ERROR; }

int OES_GetSealImage(const unsigned char*, int, int, unsigned char*, int*, int*, int*) { return oes::INTERNAL_ERROR; }

