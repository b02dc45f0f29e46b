// Checks placed signatures as standard verifiers do: each file given is the
// signed value of a signature (SignedValue.dat, GM/T 0031 layout); its
// signature value must be DER, and the OpenSSL command line and sm-crypto
// must both accept it. The package test runs it on a document sealed on the
// freshly installed packages, to see the installed settings at work.
//   signed_value_check SIGNED-VALUE...
#include <cstdio>
#include <fstream>
#include <iterator>

#include "crosscheck.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: signed_value_check SIGNED-VALUE...\n");
    return 2;
  }
  const std::string missing = crosscheck::missingTools();
  if (!missing.empty()) {
    std::fprintf(stderr, "signed_value_check: %s\n", missing.c_str());
    return 2;
  }
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    const crosscheck::Bytes sig((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const crosscheck::Bytes toSign = crosscheck::element(sig, {0});
    const crosscheck::Bytes value = crosscheck::element(sig, {1}, true);
    const crosscheck::Bytes cert = crosscheck::element(sig, {0, 5}, true);
    if (toSign.empty() || value.empty() || cert.empty()) {
      std::printf("%s: not a signature of the GM/T 0031 layout\n", argv[i]);
      ++failures;
      continue;
    }
    // DER: SEQUENCE { INTEGER r, INTEGER s } and nothing after it.
    const crosscheck::Bytes r = crosscheck::element(value, {0}), s = crosscheck::element(value, {1});
    const bool der = value[0] == 0x30 && !r.empty() && r[0] == 0x02 && !s.empty() && s[0] == 0x02 &&
                     crosscheck::element(value, {2}).empty() && 2 + r.size() + s.size() == value.size();
    if (!der) {
      std::printf("%s: the signature value is not DER (%zu octets)\n", argv[i], value.size());
      ++failures;
      continue;
    }
    for (const auto& [name, check] : {std::make_pair("OpenSSL command line", crosscheck::openssl),
                                      std::make_pair("sm-crypto", crosscheck::smCrypto)}) {
      const crosscheck::Verdict v = check(cert, toSign, value, crosscheck::Form::Der);
      std::printf("%s: %s: %s\n", argv[i], name, v.valid ? "valid" : ("INVALID: " + v.detail).c_str());
      if (!v.valid) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
