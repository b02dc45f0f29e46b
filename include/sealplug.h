// The seal provider's export table: the eighteen entry points the OFD reader
// resolves by name. Arguments marked "unused" are never read; they keep the
// positions of the arguments after them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Default visibility keeps these functions in the library's dynamic symbol table even when the
// rest is built with hidden symbols; without it a lookup by name would not find them. C linkage
// leaves the parameter types out of the symbol, so a changed parameter list would still resolve
// and then be called with the old argument layout.
#define OES_EXPORT __attribute__((visibility("default")))
/* No exception leaves an entry point: each one answers 4376 instead. */
#ifdef __cplusplus
#define OES_NOEXCEPT noexcept
#else
#define OES_NOEXCEPT
#endif

/* What the entry points return: OES_OK or one of these codes, whose text
   OES_GetErrMessage gives. */
enum OES_ReturnCode {
  // Zero is the one success value, and callers test for it: judge() in checklines.cpp treats a
  // value code other than 0 as a failed signature.
  OES_OK = 0,
  OES_CANCELLED = 16,
  // The layout of the signed value cannot be read. A value that is readable but does not match the
  // signed data is OES_VERIFY_FAILED instead; keep the two apart, as cliconv::gloss explains them
  // differently.
  OES_BAD_SIGNATURE_DATA = 4370,
  OES_BAD_PARAMETER = 4371,
  OES_KEY_READ_FAILED = 4372,
  OES_BAD_SEAL_DATA = 4373,
  OES_SEAL_NOT_FOUND = 4374,
  OES_UNSUPPORTED_ALGORITHM = 4375,
  // Also the answer in place of an exception. The functions are noexcept in C++, so an exception
  // that got out of a body would end the host process through std::terminate; each body has to
  // catch its own.
  OES_INTERNAL_ERROR = 4376,
  OES_KEY_LIBRARY_FAILED = 4377,
  OES_CERT_READ_FAILED = 4378,
  OES_SIGN_FAILED = 4379,
  // Below five characters, going by the text cliconv::gloss gives for this number. The numbers
  // jump from 4379 to 4383 here; gloss also has texts for 4380 to 4382, 4393 and 4395, so do not
  // reuse those for something new.
  OES_PIN_TOO_SHORT = 4383,
  // The seal's own period. A certificate outside its period is OES_CERT_NOT_VALID, and a revoked
  // one OES_CERT_REVOKED.
  OES_SEAL_NOT_VALID = 4384,
  OES_MAKER_NOT_TRUSTED = 4385,
  OES_VERIFY_FAILED = 4386,
  OES_SIGNER_NOT_TRUSTED = 4387,
  OES_CERT_NOT_VALID = 4388,
  OES_CRL_NOT_TRUSTED = 4389,
  OES_NO_SIGNING_USAGE = 4390,
  OES_CERT_REVOKED = 4391,
  OES_NOT_A_HOLDER = 4392,
  /* The PIN request reached no signing service of the user's own, or got no
     answer from it in time. */
  OES_SERVICE_UNREACHABLE = 4394,
  // cliconv::gloss spells these numbers out as literals, so a code added or renumbered here needs
  // the same change there.
  OES_CONFIG_ERROR = 4396
};

OES_EXPORT int OES_GetProviderInfo(unsigned char* name, int* nameLen, unsigned char* company, int* companyLen,
                                   unsigned char* version, int* versionLen, unsigned char* extend,
                                   int* extendLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetSealList(unsigned char* list, int* listLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetSeal(const unsigned char* sealId, int sealIdLen, unsigned char* seal,
                           int* sealLen) OES_NOEXCEPT;
// The third argument is never read but must stay, or the picture and size pointers after it would
// shift for a caller.
OES_EXPORT int OES_GetSealImage(const unsigned char* seal, int sealLen, int unused, unsigned char* picture,
                                int* pictureLen, int* width, int* height) OES_NOEXCEPT;
OES_EXPORT int OES_GetSealInfo(const unsigned char* seal, int sealLen,
                               unsigned char* sealId, int* sealIdLen,
                               unsigned char* version, int* versionLen,
                               unsigned char* vendorId, int* vendorIdLen,
                               unsigned char* sealType, int* sealTypeLen,
                               unsigned char* sealName, int* sealNameLen,
                               unsigned char* certInfo, int* certInfoLen,
                               unsigned char* validStart, int* validStartLen,
                               unsigned char* validEnd, int* validEndLen,
                               unsigned char* signedDate, int* signedDateLen,
                               unsigned char* signerName, int* signerNameLen,
                               unsigned char* signMethod, int* signMethodLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetSignImage(const unsigned char* signedValue, int signedValueLen, int unused,
                                unsigned char* picture, int* pictureLen, int* width, int* height) OES_NOEXCEPT;
OES_EXPORT int OES_GetSignDateTime(unsigned char* signDateTime, int* signDateTimeLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetSignMethod(unsigned char* signMethod, int* signMethodLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetDigestMethod(unsigned char* digestMethod, int* digestMethodLen) OES_NOEXCEPT;
OES_EXPORT int OES_Digest(const unsigned char* data, int dataLen, const unsigned char* digestMethod,
                          int digestMethodLen, unsigned char* digest, int* digestLen) OES_NOEXCEPT;
// Ten placeholders come before the two arguments that count, so the verdict rests on the signed
// value passed last.
OES_EXPORT int OES_Verify(const unsigned char* unused1, int unused2, const unsigned char* unused3, int unused4,
                          const unsigned char* unused5, int unused6, const unsigned char* unused7, int unused8,
                          const unsigned char* unused9, int unused10,
                          const unsigned char* signedValue, int signedValueLen) OES_NOEXCEPT;
OES_EXPORT int OES_GetErrMessage(unsigned long long errCode, unsigned char* errMessage,
                                 int* errMessageLen) OES_NOEXCEPT;
// The integer is not read, so it cannot serve as the PIN's length; the end of the PIN has to show
// in its octets.
OES_EXPORT int OES_Login(const unsigned char* pin, int unused) OES_NOEXCEPT;
OES_EXPORT int OES_Logout(void) OES_NOEXCEPT;
// Output buffers may be null while their length pointers are given: the call then answers 0 and
// reports the sizes. For a SignedData the seal length comes back as 0, and the certificate and
// signature lengths are those of the first signer. The version is a number, not a buffer, yet has
// a length pointer too.
OES_EXPORT int OES_GetSignInfo(const unsigned char* signedValue, int signedValueLen,
                               long long* version, int* versionLen,
                               unsigned char* seal, int* sealLen,
                               unsigned char* signDateTime, int* signDateTimeLen,
                               unsigned char* dataHash, int* dataHashLen,
                               unsigned char* property, int* propertyLen,
                               unsigned char* cert, int* certLen,
                               unsigned char* signMethod, int* signMethodLen,
                               unsigned char* signature, int* signatureLen) OES_NOEXCEPT;
OES_EXPORT int OES_ProtectSign(void) OES_NOEXCEPT;
OES_EXPORT int OES_CancelSeal(void) OES_NOEXCEPT;
OES_EXPORT int OES_Sign(const unsigned char* sealId, int sealIdLen, const unsigned char* docProperty,
                        int docPropertyLen, const unsigned char* digestData, int digestDataLen,
                        const unsigned char* unused1, int unused2, const unsigned char* unused3, int unused4,
                        unsigned char* signedValue, int* signedValueLen) OES_NOEXCEPT;

#ifdef __cplusplus
}
#endif
