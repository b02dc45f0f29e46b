// What oeshost verify shows behind the plug-in's one code: three lines per
// signature (signature, seal, trust), each ok, FAIL with the reason, or not
// checked at the level in force. The checks are the plug-in's own code (its
// kinds, its seal and trust checks, its reading of the settings), run again
// here because OES_Verify returns only the first failure; its code stays the
// verdict, and where this view would give another code the report says so.
#pragma once

#include <QJsonObject>

#include <string>
#include <vector>

#include "ofdsign.h"

namespace checklines {

struct Line {
  std::string name;  // "signature", "seal", "trust"
  std::string text;  // "ok...", "FAIL ...", "not checked (verify=...)"
  bool failed = false;
};

struct View {
  bool shown = false;  // the plug-in judged the signed value (else no lines)
  std::string level;   // "signature", "seal", "trust", or "invalid" (4396)
  int pluginCode = 0;  // OES_Verify's, the authority
  int ownCode = 0;     // what these checks give
  std::vector<Line> lines;
  // Where --strict's own seal checks find otherwise than the plug-in's check
  // of the same thing.
  std::vector<std::string> strictDisagrees;
  QJsonObject json;    // per check: name, ok, code, detail
};

// The view of one signature that the plug-in judged, under the settings'
// level (settingsLevel()).
View judge(const ofdsign::SignatureReport& r, const std::string& settings);

// "signature", "seal" or "trust" as the settings file asks (what a verdict
// names), "invalid" when they name none.
std::string settingsLevel();
// "signature checked", "seal checked", "seal and trust checked",
// "settings refused (4396)".
std::string checkedText(const std::string& level);

// The three lines, indented as the report's checks, and a note where the
// view and OES_Verify's code disagree, or --strict and the plug-in.
void print(const View& v);

}  // namespace checklines
