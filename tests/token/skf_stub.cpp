// A token library that lacks SKF_EnumFiles, the last of the functions the
// plug-in binds: binding must fail on it. Every function present fails.
#include "skfapi.h"

#define STUB(name) \
  extern "C" __attribute__((visibility("default"))) ULONG name() { return SAR_NOTSUPPORTYETERR; }

STUB(SKF_EnumDev)
STUB(SKF_ConnectDev)
STUB(SKF_EnumApplication)
STUB(SKF_OpenApplication)
STUB(SKF_VerifyPIN)
STUB(SKF_EnumContainer)
STUB(SKF_OpenContainer)
STUB(SKF_ExportCertificate)
STUB(SKF_CloseHandle)
STUB(SKF_CloseContainer)
STUB(SKF_CloseApplication)
STUB(SKF_DisConnectDev)
STUB(SKF_ExportPublicKey)
STUB(SKF_DigestInit)
STUB(SKF_Digest)
STUB(SKF_DigestUpdate)
STUB(SKF_DigestFinal)
STUB(SKF_ECCSignData)
STUB(SKF_ECCVerify)
STUB(SKF_GetFileInfo)
STUB(SKF_ReadFile)
STUB(SKF_WriteFile)
STUB(SKF_CreateFile)
