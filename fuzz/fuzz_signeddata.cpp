// Digital signatures (GM/T 0010 SignedData): the dispatch test, verification
// with and without outside content, and the information read for the
// entry points. Nothing may be left on OpenSSL's error queue.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

#include "digitalsig.h"
#include "sealplug.h"
#include "signeddata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool looks = signeddata::looksLikeSignedData(data, size);
  const digitalsig::Result r = digitalsig::verify(data, size);
  // The last 32 octets as the content of a detached SignedData.
  if (size > 32) digitalsig::verify(data, size - 32, data + size - 32, 32);

  signeddata::SignedData sd;
  const bool read = signeddata::decode(data, size, sd);
  // Whatever verifies can be read, with its signer's certificate and value.
  if (r == digitalsig::Result::Valid &&
      (!read || sd.signers.empty() || sd.signers[0].certificate.empty() || sd.signers[0].signature.empty()))
    abort();
  if (read && looks && size <= 0x7fffffff) {
    int versionLen = 0, sealLen = 0, timeLen = 0, hashLen = 0, propLen = 0, certLen = 0, methodLen = 0, sigLen = 0;
    if (OES_GetSignInfo(data, static_cast<int>(size), nullptr, &versionLen, nullptr, &sealLen, nullptr, &timeLen,
                        nullptr, &hashLen, nullptr, &propLen, nullptr, &certLen, nullptr, &methodLen, nullptr,
                        &sigLen) != 0 ||
        sealLen != 0 || certLen != static_cast<int>(sd.signers[0].certificate.size()) ||
        sigLen != static_cast<int>(sd.signers[0].signature.size()))
      abort();
  }
  if (ERR_peek_error() != 0) abort();
  return 0;
}
