// Administrator settings of the plug-in: the file files/etc/sealplug.conf
// below the install root, lines of the form name=value. No package installs
// it; without it every setting has its default.
//
// Settings:
//   signature-value=rs64   the signature value of a V1 signature as 64 octets
//                          r then s (the default, what other installations
//                          of this system expect)
//   signature-value=der    SEQUENCE { r INTEGER, s INTEGER }, what standard
//                          SM2 verifiers expect
//
// A setting that cannot be read is never a failure: an unknown name or value,
// or a file that is refused (a link, not a regular file, too large), is
// ignored and leaves one line per problem in the trace file kTrace.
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

struct Settings {
  SignatureValue signatureValue = SignatureValue::Rs64;
};

// The settings in a file's text; `problems` as for read.
Settings parse(const std::string& text, std::string* problems);

// Reads the settings from `path`. `problems` receives one line per ignored
// line or refused file (empty when nothing was ignored; a missing file is
// not a problem).
Settings read(const char* path, std::string* problems);

// The settings of the installed plug-in, with problems written to kTrace.
Settings load();

}  // namespace sealconf
