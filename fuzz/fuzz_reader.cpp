// The reader's own decoders: signed values of every layout it reads (V1,
// GB/T 38540, GM/T 0010, bare values), the seals inside them with the checks
// that read their fields, package entry names, the zip layout read from the
// bytes, and time texts.
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cliconv.h"
#include "ofdpackage.h"
#include "sealcheck.h"
#include "ziplayout.h"

namespace {
bool readInput(void* context, uint64_t offset, unsigned char* buffer, size_t length) {
  const Bytes& in = *static_cast<const Bytes*>(context);
  if (offset > in.size() || length > in.size() - offset) return false;
  if (length > 0) std::memcpy(buffer, in.data() + offset, length);
  return true;
}
}  // namespace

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
  cliconv::showTime(name);
  std::vector<ziplayout::Entry> entries;
  ziplayout::check(readInput, const_cast<Bytes*>(&input), input.size(), entries, error);
  ERR_clear_error();
  return 0;
}
