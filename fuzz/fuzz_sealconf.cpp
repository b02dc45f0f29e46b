// The settings file's text, as the plug-in reads it at every placement.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sealconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problems;
  const sealconf::Settings s = sealconf::parse(std::string(reinterpret_cast<const char*>(data), size), &problems);
  if (s.signatureValue != sealconf::SignatureValue::Rs64 && s.signatureValue != sealconf::SignatureValue::Der) abort();
  // What reaches the trace is printable text, in lines, of a bounded size.
  for (char c : problems)
    if (c != '\n' && (c < 0x20 || c > 0x7E)) abort();
  if (problems.size() > 21 * 160) abort();
  return 0;
}
