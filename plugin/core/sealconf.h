// Administrator settings of the plug-in: the file files/etc/sealplug.conf
// below the install root, lines of the form name=value. The package installs
// it (signature-value=der, verify=seal); without it every setting has its
// built-in default.
//
// Settings:
//   signature-value=rs64   the signature value of a V1 signature as 64 octets
//                          r then s (the default, what other installations
//                          of this system expect)
//   signature-value=der    SEQUENCE { r INTEGER, s INTEGER }, what standard
//                          SM2 verifiers expect
//   verify=signature       what OES_Verify checks: the signature value only
//                          (the default)
//   verify=seal            also the seal: its maker's signature, the signer
//                          among its holders, the signing time within the
//                          seal's and the certificate's validity, key usage
//   verify=trust           also both certificates' chains to trust-anchors,
//                          and revocation by the CRLs in crl
//   trust-anchors=PATH     a PEM file of certificates, or a directory of PEM
//                          or DER certificate files (absolute path)
//   crl=PATH               a PEM or DER CRL file, or a directory of them
//                          (absolute path)
//
// A setting that cannot be read is never a failure for signature-value: an
// unknown name or value, or a file that is refused (a link, not a regular
// file, too large, not readable), is ignored and leaves one line per problem
// in the trace file kTrace. verify is the exception: an administrator who
// asked for more checks must not silently get fewer, so an unknown value of
// it, or a file that is there but refused (whose verify line cannot be
// known), makes verification and signing refuse (verifyInvalid).
#pragma once

#include <cstddef>
#include <string>

#include "sealconfig.h"
#include "tracelog.h"

namespace sealconf {

constexpr char kPath[] = SEAL_INSTALL_ROOT "/files/etc/sealplug.conf";
inline constexpr trace::Path<sizeof "sealconf"> kTracePath = trace::file("sealconf");
constexpr const char* kTrace = kTracePath.text;
// Settings files are a few lines; anything larger is not one.
constexpr size_t kMaxSize = 65536;

enum class SignatureValue { Rs64, Der };
enum class Verify { Signature, Seal, Trust };

struct Settings {
  SignatureValue signatureValue = SignatureValue::Rs64;
  Verify verify = Verify::Signature;
  // The verify line held a value that is none of the three.
  bool verifyInvalid = false;
  // As written; empty when not given. Not checked here: the trust checks
  // read them (and refuse a relative path).
  std::string trustAnchors;
  std::string crl;
};

// The settings in a file's text; `problems` as for read.
Settings parse(const std::string& text, std::string* problems);

// Reads the settings from `path`. `problems` receives one line per ignored
// line or refused file (empty when nothing was ignored; a missing file is
// not a problem). A refused file gives the defaults with verifyInvalid.
Settings read(const char* path, std::string* problems);

// The settings of the installed plug-in, with problems written to kTrace.
Settings load();

}  // namespace sealconf
