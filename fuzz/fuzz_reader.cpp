// The reader's own decoders: signed values of every kind it reads (V1,
// GB/T 38540, GM/T 0010, bare values), each by its room, the seals inside
// them with the checks that read their fields, the walk of what a reader
// draws (the input as a Document.xml, a page and a resource file), package
// entry names, the zip layout read from the bytes, and time texts.
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cliconv.h"
#include "coverage.h"
#include "kinds.h"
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
  std::string error, detail;
  std::unique_ptr<kinds::Kind> kind = kinds::kindOf(input);
  if (kind->read(error)) {
    const kinds::Claims& claims = kind->claims();
    kind->verifyOwn(input, detail);
    kind->signedThis(input, sealcheck::sm3(input));
    sealcheck::SealParts seal;
    if (sealcheck::parseSeal(claims.seal, seal, error)) {
      sealcheck::makerSignatureValid(seal, detail);
      sealcheck::withinValidity(claims.time, seal, detail);
      sealcheck::isHolder(claims.cert, seal, detail);
    }
  }
  sealcheck::SealParts seal;
  if (sealcheck::parseSeal(input, seal, error)) sealcheck::withinValidity(seal.validStart, seal, detail);
  sealcheck::describeUnreadable(input);
  sealcheck::certSubject(input);

  OfdPackage package;
  for (const char* name : {"Doc_0/Document.xml", "Doc_0/Pages/Page_0/Content.xml", "Doc_0/PublicRes.xml"})
    package.put(name, input);
  coverage::drawnFiles(package, "Doc_0/Document.xml");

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
