// The SM2 PKI that make_test_pki.sh makes with the OpenSSL command line (see
// the script for what it holds), made once per test program in a temporary
// directory that goes with the program.
#pragma once

#include <string>

#include "testpki.h"

namespace support {

struct CliPki {
  std::string dir;  // empty when the script failed (the test then fails)
  std::string path(const std::string& file) const { return dir + "/" + file; }
  // DER of NAME.pem.
  testpki::Bytes cert(const std::string& name) const;
  // The key of NAME.key.
  testpki::PkeyPtr key(const std::string& name) const;
};
const CliPki& cliPki();

}  // namespace support
