// Token access through the token maker's SKF library, loaded by path.
//
// A ukOperator is made per entry point call: GetDLLHandle opens the library,
// InitFunction binds its 24 functions, KeyRead / GetSignCert / SignIt open
// the only token present, work, and close every token handle they opened in
// the order hash, container, application, device before they return, on
// every path. Failure texts go NUL-terminated into the caller's message
// buffer, which must hold oes::kTokenMessageSize bytes (the token message
// buffer g_pcErr); they never contain the PIN.
//
// KeyRead, how the seal files end up in the caller's buffer:
//   The length query reports the sum of the data lengths declared by the
//   headers of "PIC1", "PIC2" and "PIC3". The read packs the seals one after
//   the other in that order: "PIC1" at offset 0, the next non-empty file
//   right behind it, and so on, so a buffer sized by the query is filled
//   exactly and a token holding only "PIC1" gives exactly that seal's DER.
//   The length passed to the read is the buffer's capacity: a seal that does
//   not fit in what is left of it (or is longer than the 56312-byte slot of
//   one file) is not read and the read fails with code 9; nothing is ever
//   written past the length passed. A failed header read of "PIC3", or a
//   failed or short data read of any file, fails the read with code 9.
//   Device, application and file name lists longer than the 200-byte list
//   buffer fail the step that lists them (codes 1, 5 and 7).
#pragma once

#include <cstdint>

#include "skfapi.h"

class ukOperator {
 public:
  // Size of the certificate buffer the signing code hands to GetSignCert.
  static constexpr int kSignCertCapacity = 10240;
  static constexpr int kSignatureSize = 64;

  // The token library at its install path, opened lazily with global symbols
  // and never unloaded; null when it cannot be opened.
  void* GetDLLHandle();
  // Same for a library at another path (tests).
  void* GetDLLHandle(const char* path);
  void FreeDllHandle(void* handle);
  // Binds the 24 functions; false at the first missing one.
  bool InitFunction(void* handle);

  // Seal files of the token; 0 or the code of the failing step (1..10).
  // *len == 0: length query, *len receives the sum of the data lengths.
  // *len != 0: read into data (capacity *len, see above), *len unchanged.
  int KeyRead(unsigned char* data, unsigned long long* len, char* msg);

  // Verifies the PIN and exports the signing certificate. The buffer must
  // hold kSignCertCapacity bytes; a longer certificate is refused.
  bool GetSignCert(void* handle, const char* pin, unsigned char* cert, int* certLen, char* msg);
  // Same with the buffer's capacity given.
  bool GetSignCert(void* handle, const char* pin, unsigned char* cert, int certCapacity, int* certLen, char* msg);

  // The signing certificate without a PIN (it is public), so that a placement
  // the settings refuse is refused before the user is asked for the PIN.
  // Texts as GetSignCert's.
  bool ReadSignCert(void* handle, unsigned char* cert, int certCapacity, int* certLen, char* msg);

  // Verifies the PIN and signs SM3(Z || data) on the token; 64 bytes r || s.
  // A null sig only stores 64 and succeeds without touching the token.
  bool SignIt(void* handle, const unsigned char* data, int dataLen, const char* pin, unsigned char* sig,
              int* sigLen, char* msg);

  // Trace write: len bytes, or the ten "1" digits when len is 0.
  static void writeLog(const char* path, const unsigned char* data, int len);

 private:
  struct Session;
  bool bound() const;
  bool exportSignCert(void* handle, const char* pin, bool withoutPin, unsigned char* cert, int certCapacity,
                      int* certLen, char* msg);

  PFN_SKF_EnumDev SKF_EnumDev = nullptr;
  PFN_SKF_ConnectDev SKF_ConnectDev = nullptr;
  PFN_SKF_EnumApplication SKF_EnumApplication = nullptr;
  PFN_SKF_OpenApplication SKF_OpenApplication = nullptr;
  PFN_SKF_VerifyPIN SKF_VerifyPIN = nullptr;
  PFN_SKF_EnumContainer SKF_EnumContainer = nullptr;
  PFN_SKF_OpenContainer SKF_OpenContainer = nullptr;
  PFN_SKF_ExportCertificate SKF_ExportCertificate = nullptr;
  PFN_SKF_CloseHandle SKF_CloseHandle = nullptr;
  PFN_SKF_CloseContainer SKF_CloseContainer = nullptr;
  PFN_SKF_CloseApplication SKF_CloseApplication = nullptr;
  PFN_SKF_DisConnectDev SKF_DisConnectDev = nullptr;
  PFN_SKF_ExportPublicKey SKF_ExportPublicKey = nullptr;
  PFN_SKF_DigestInit SKF_DigestInit = nullptr;
  PFN_SKF_Digest SKF_Digest = nullptr;
  PFN_SKF_DigestUpdate SKF_DigestUpdate = nullptr;
  PFN_SKF_DigestFinal SKF_DigestFinal = nullptr;
  PFN_SKF_ECCSignData SKF_ECCSignData = nullptr;
  PFN_SKF_ECCVerify SKF_ECCVerify = nullptr;
  PFN_SKF_GetFileInfo SKF_GetFileInfo = nullptr;
  PFN_SKF_ReadFile SKF_ReadFile = nullptr;
  PFN_SKF_WriteFile SKF_WriteFile = nullptr;
  PFN_SKF_CreateFile SKF_CreateFile = nullptr;
  PFN_SKF_EnumFiles SKF_EnumFiles = nullptr;
};

// Owns a library handle from GetDLLHandle for one entry point call.
class SkfLibrary {
 public:
  explicit SkfLibrary(ukOperator& op) : op_(op), handle_(op.GetDLLHandle()) {}
  ~SkfLibrary() { op_.FreeDllHandle(handle_); }
  SkfLibrary(const SkfLibrary&) = delete;
  SkfLibrary& operator=(const SkfLibrary&) = delete;
  void* get() const { return handle_; }

 private:
  ukOperator& op_;
  void* handle_;
};
