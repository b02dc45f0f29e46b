/*
 * Reads the verification settings, decides whether the plug-in can work with them, and renders the
 * outcome twice, as text and as JSON. Both forms draw on the same level, paths and problem lines,
 * so a change to one usually needs its counterpart in the other.
 */
#include "trustcmd.h"

#include <QJsonArray>
#include <QString>

#include <sstream>

#include "sealconf.h"
#include "trust.h"

TrustSettingsReport trustSettings() {
  std::string problems;
  const sealconf::Settings s = sealconf::read(sealconf::kPath, &problems);
  // An invalid verify setting takes precedence over whatever s.verify holds.
  const char* level = s.verifyInvalid                       ? "invalid"
                      : s.verify == sealconf::Verify::Trust ? "trust"
                      : s.verify == sealconf::Verify::Seal  ? "seal"
                                                            : "signature";
  TrustSettingsReport r;
  r.usable = !s.verifyInvalid;
  std::string report;
  // At the trust level the anchors are examined even when none are configured, because the result
  // decides `usable`.
  if (!s.trustAnchors.empty() || s.verify == sealconf::Verify::Trust) {
    const bool readable = trust::describe({s.trustAnchors, s.crl}, report);
    // Only the trust level needs the anchors; below it they are listed for the record.
    if (s.verify == sealconf::Verify::Trust && !readable) r.usable = false;
  }
  // Settings problems come before the anchors' report; each line goes to both outputs. With
  // neither, `lines` is an empty array.
  std::istringstream lines(problems + report);
  QJsonArray items;
  std::ostringstream text;
  text << "settings " << sealconf::kPath << "\nverify " << level << "\n";
  if (!s.trustAnchors.empty()) text << "trust-anchors " << s.trustAnchors << "\n";
  if (!s.crl.empty()) text << "crl " << s.crl << "\n";
  for (std::string l; std::getline(lines, l);) {
    text << "  " << l << "\n";
    items.append(QString::fromStdString(l));
  }
  text << (r.usable ? "the plug-in verifies at this level\n"
                    : "the plug-in refuses to verify and to sign with these settings (4396)\n");
  r.text = text.str();
  r.json = QJsonObject{{"ok", r.usable},
                       {"settings", sealconf::kPath},
                       {"verify", level},
                       {"trustAnchors", QString::fromStdString(s.trustAnchors)},
                       {"crl", QString::fromStdString(s.crl)},
                       {"lines", items}};
  return r;
}
