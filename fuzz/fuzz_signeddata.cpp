// Digital signatures (GM/T 0010 SignedData): the dispatch test, verification
// with and without outside content, and the information read for the
// entry points. Nothing may be left on OpenSSL's error queue.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

#include "digitalsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  digitalsig::looksLikeSignedData(data, size);
  const digitalsig::Result r = digitalsig::verify(data, size);
  // The last 32 octets as the content of a detached SignedData.
  if (size > 32) digitalsig::verify(data, size - 32, data + size - 32, 32);

  digitalsig::Info info;
  const bool read = digitalsig::readInfo(data, size, info);
  // Whatever verifies can be read, with its signer's certificate and value.
  if (r == digitalsig::Result::Valid && (!read || info.signerCert.empty() || info.signature.empty())) abort();
  if (read && size <= 0x7fffffff) {
    int versionLen = 0, sealLen = 0, timeLen = 0, hashLen = 0, propLen = 0, certLen = 0, methodLen = 0, sigLen = 0;
    if (digitalsig::getSignInfo(data, static_cast<int>(size), nullptr, &versionLen, nullptr, &sealLen, nullptr,
                                &timeLen, nullptr, &hashLen, nullptr, &propLen, nullptr, &certLen, nullptr,
                                &methodLen, nullptr, &sigLen) != 0 ||
        certLen != static_cast<int>(info.signerCert.size()) || sigLen != static_cast<int>(info.signature.size()))
      abort();
  }
  if (ERR_peek_error() != 0) abort();
  return 0;
}
