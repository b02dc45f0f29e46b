// SM2 signatures checked by implementations other than the plug-in's: the
// OpenSSL command line and the JavaScript package sm-crypto (run with node).
// Both form the digest from the identifier 1234567812345678 and the signer's
// public key, and both are given the signed octets and the value exactly as
// stored in the signature.
#pragma once

#include <string>
#include <vector>

namespace crosscheck {

using Bytes = std::vector<unsigned char>;

enum class Form { Der, Rs64 };

struct Verdict {
  bool valid = false;
  std::string detail;  // what the program printed, for failure messages
};

// `cert` is the signer's DER certificate; its public key is taken out of it
// by each checker's own side (the OpenSSL command line for both).
Verdict openssl(const Bytes& cert, const Bytes& message, const Bytes& value, Form form);
Verdict smCrypto(const Bytes& cert, const Bytes& message, const Bytes& value, Form form);

// Empty when both checkers can run, else what is missing (scripts/deps
// installs them).
std::string missingTools();

// DER element octets, found with OpenSSL's TLV reader and nothing of ours:
// `path` indexes into nested SEQUENCEs from the outermost. `content` gives
// the content octets (for a BIT STRING without its count octet) instead of
// the whole element. Empty when the path is not there.
Bytes element(const Bytes& der, const std::vector<int>& path, bool content = false);

}  // namespace crosscheck
