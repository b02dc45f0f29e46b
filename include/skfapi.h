// The token maker's SKF interface (the USB token API of GM/T 0016-2012), as
// far as this system uses it: types, the 24 functions the plug-in binds and
// the result codes it and the software token need.
#pragma once

#include <cstdint>

extern "C" {

// Fixed at 32 bits on purpose of layout: unsigned long has 64 bits on 64-bit Linux, which would
// change the structures below and let the library fill only half of a variable passed by ULONG
// pointer.
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char* LPSTR;
// The handle names below are all void*, so the compiler does not notice a container handle passed
// where an application handle belongs.
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#define SKF_TRUE 1
#define SKF_FALSE 0

// Counted in bits; the structures divide by 8, so 512 gives fields of 64 bytes, twice what a
// 256-bit SM2 value needs.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

// Coordinates are right-aligned in their 64-byte fields.
typedef struct Struct_ECCPUBLICKEYBLOB {
  // For SM2 this is 256, and each coordinate then fills bytes 32 to 63 of its field, with the
  // first 32 bytes zero.
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;
// 4 + 64 + 64 bytes without padding. The blob crosses a binary interface, so a changed type width
// must stop the build here.
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECC public key blob is 132 bytes");

typedef struct Struct_ECCSIGNATUREBLOB {
  // The two fields have no length beside them; s starts at offset 64 whatever the size of the
  // values.
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECC signature blob is 128 bytes");

typedef struct Struct_FILEATTRIBUTE {
  // With three 4-byte numbers after these 32 bytes the structure takes 44 bytes, which must match
  // what the library writes.
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#define SGD_SM3 0x00000001
// The administrator's type is 0, so a PIN type left at zero selects the administrator and not the
// user.
#define SKF_USER_PIN 0x00000001
#define SKF_ADMIN_PIN 0x00000000

// The only success value; the failures start at 0x0A000001, so a result is tested against this
// one.
#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_MEMORYERR 0x0A00000E
#define SAR_HASHERR 0x0A000010
#define SAR_INDATALENERR 0x0A000012
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
// Out of numerical order: its value lies just before SAR_PIN_INCORRECT.
#define SAR_DEVICE_REMOVED 0x0A000023

// Function types, one per bound function, in the order the plug-in binds them.
typedef ULONG (*PFN_SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
// The start of the handle chain: the device handle opens an application, the application handle
// opens a container, and the container handle signs. They are closed in the reverse order.
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
// The PIN is checked for an application, so this belongs between opening the application and using
// a private key in one of its containers. A wrong PIN uses up one of the limited tries, of which
// pulRetryCount reports the rest.
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
// A container can hold two key pairs; bSignFlag picks the signing one when true and the encryption
// one when false.
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
typedef ULONG (*PFN_SKF_CloseHandle)(HANDLE hHandle);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER hContainer);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION hApplication);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE hDev);
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
// With SGD_SM3, a public key and an ID the hash starts from SM2's signer prefix; without them it
// is plain SM3. The handle returned in phHash is released with SKF_CloseHandle.
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                    ULONG ulIDLen, HANDLE* phHash);
// Hashes the whole message in one call, in place of a run of SKF_DigestUpdate calls ended by
// SKF_DigestFinal.
typedef ULONG (*PFN_SKF_Digest)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
typedef ULONG (*PFN_SKF_DigestUpdate)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
typedef ULONG (*PFN_SKF_DigestFinal)(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
// Signs a finished digest, 32 bytes for SM3, and not the message itself.
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*PFN_SKF_ECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*PFN_SKF_GetFileInfo)(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
typedef ULONG (*PFN_SKF_ReadFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                  BYTE* pbOutData, ULONG* pulOutLen);
typedef ULONG (*PFN_SKF_WriteFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                   ULONG ulSize);
// The size is fixed at creation, so it must have room for whatever SKF_WriteFile later puts at its
// offsets.
typedef ULONG (*PFN_SKF_CreateFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                    ULONG ulReadRights, ULONG ulWriteRights);
typedef ULONG (*PFN_SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);

}  // extern "C"
