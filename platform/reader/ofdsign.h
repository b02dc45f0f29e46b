// Placing a seal on an OFD document and checking the seals it carries, the
// way a reader does it with the seal plug-in (placing in ofdplace.cpp,
// checking in ofdverify.cpp).
#pragma once

#include <string>
#include <vector>

#include "oesplugin.h"
#include "ofdpackage.h"

namespace ofdsign {

struct Placement {
  std::string sealId;  // empty: the first seal of the token's list
  int page = 1;        // 1-based
  double x = 0, y = 0, w = 0, h = 0;  // millimetres; w/h 0: the seal picture's size
  bool allowOutside = false;          // place it even where it does not lie within the page
  // Told now and then how far the long steps are ("digesting", "writing"; 0 to 1).
  void (*progress)(const char* stage, double done) = nullptr;
};

struct SignResult {
  std::string signaturePath;  // package path of the new Signature.xml
  std::string sealId;
  int references = 0;
  int code = 0;  // plug-in code when a plug-in call failed
  bool placementRefused = false;  // the seal would not lie within the page
  std::string error;
};

// Reads `in`, places one seal and writes the result to `out` (which may be
// `in`) through a temporary file beside it, made before the PIN is asked
// for. Nothing is written unless every step succeeded. A seal that does not
// lie within the page is refused unless `allowOutside`.
bool sign(OesPlugin& plugin, const std::string& in, const std::string& out, const Placement& where,
          SignResult& result);

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

enum class Status { Valid, Invalid, Unreadable };
const char* statusName(Status s);

struct SignatureReport {
  int index = 0;   // 1-based position in the signature list
  std::string id;  // as the document gives it
  std::string path;  // Signature.xml in the package
  Status status = Status::Unreadable;
  std::string reason;  // why it is unreadable, or the first failed check
  std::vector<Check> checks;
  std::string sealId, sealName, signTime, property, signer;
  std::string pictureFile;  // where its picture was written, if asked
  // Set when the reader checked the value alone, because the plug-in cannot read its layout.
  std::string note;
  // Drawn files of the document that its references do not name.
  std::vector<std::string> uncovered;
  // What OES_Verify returned for the signed value, when the plug-in read it,
  // and that value: the reader shows each check behind the code.
  bool pluginChecked = false;
  int pluginCode = 0;
  Bytes signedValue;

  void add(const std::string& name, bool ok, const std::string& detail) { checks.push_back({name, ok, detail}); }
  void cannotRead(const std::string& why) {
    status = Status::Unreadable;
    reason = why;
  }
};

struct VerifyReport {
  std::string error;  // the package itself could not be read, or a picture not written
  std::vector<SignatureReport> signatures;
  int digestCalls = 0;  // referenced files digested, each distinct one once
  bool strict = false;
  std::string shownDocument;  // the Document.xml that OFD.xml's DocRoot names
  // Set when that is not the document the signatures protect: the document
  // a reader shows is not the one signed.
  std::string wrongDocument;
  // Files a reader draws (OFD.xml, pages, templates, resources,
  // annotations) that no valid signature covers: a warning, and under
  // --strict a failure.
  std::vector<std::string> uncovered;
  bool allValid() const;
};

struct VerifyOptions {
  bool strict = false;
  std::string pictureDir;  // write each signature's seal picture there, as new files
};

void verify(OesPlugin& plugin, const std::string& path, const VerifyOptions& options, VerifyReport& report);

}  // namespace ofdsign
