// Certificate routines: the SM2 public key and the holder's name.
#pragma once

#include "skfapi.h"

class dax_x509 {
 public:
  // Fills `blob` (bit length 256, coordinates right-aligned in their 64-octet
  // fields) from the subject public key of a DER certificate. False when the
  // certificate does not parse or its key is not a 65-octet uncompressed point
  // (format octet 4, coordinates below p).
  // `keyValue`, when given, receives those 65 octets as the certificate holds
  // them (the format octet, x, y).
  static bool getPublicStructFromCert(const unsigned char* cert, unsigned long certLen, ECCPUBLICKEYBLOB* blob,
                                      unsigned char* keyValue = nullptr);
  // The subject's common name, or its one-line form when it has none, with a
  // terminating zero into `text` (500 octets). False when the certificate
  // does not parse; `text` is then untouched.
  static bool getCertUserInfo(const unsigned char* cert, int certLen, char* text);
  // One trace file in the trace directory (see tracelog.h).
  static void writeLog(const char* path, const unsigned char* data, int len);
};
