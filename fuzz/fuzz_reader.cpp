// The reader's own decoders: signed values of every layout it reads (V1,
// GB/T 38540, GM/T 0010, bare values), the seals inside them with the checks
// that read their fields, and package entry names.
#include <openssl/err.h>

#include <cstdint>
#include <string>

#include "ofdpackage.h"
#include "sealcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  sealcheck::SignedValue value;
  std::string error, detail;
  if (sealcheck::parseSignedValue(input, value, error)) {
    sealcheck::sm2Verify(value.cert, value.signedOctets, value.signature);
    sealcheck::SealParts seal;
    if (sealcheck::parseSeal(value.seal, seal, error)) {
      sealcheck::makerSignatureValid(seal, detail);
      sealcheck::withinValidity(value.time, seal, detail);
      sealcheck::isHolder(value.cert, seal, detail);
    }
  }
  sealcheck::SealParts seal;
  if (sealcheck::parseSeal(input, seal, error)) sealcheck::withinValidity(seal.validStart, seal, detail);
  sealcheck::describeUnreadable(input);
  sealcheck::certSubject(input);
  bool outside = false;
  const std::string name(input.begin(), input.end());
  normaliseEntryName(name, outside);
  resolvePath("Doc_0/Signs", name);
  ERR_clear_error();
  return 0;
}
