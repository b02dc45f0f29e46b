#include "trustcmd.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <sstream>
#include <string>

#include "sealconf.h"
#include "trust.h"

int printTrustSettings(bool json) {
  std::string problems;
  const sealconf::Settings s = sealconf::read(sealconf::kPath, &problems);
  const char* level = s.verifyInvalid                         ? "invalid"
                      : s.verify == sealconf::Verify::Trust   ? "trust"
                      : s.verify == sealconf::Verify::Seal    ? "seal"
                                                              : "signature";
  std::string report;
  bool usable = !s.verifyInvalid;
  if (!s.trustAnchors.empty() || s.verify == sealconf::Verify::Trust) {
    const bool readable = trust::describe({s.trustAnchors, s.crl}, report);
    // Only the trust level needs the anchors; below it they are listed for the record.
    if (s.verify == sealconf::Verify::Trust && !readable) usable = false;
  }
  std::istringstream lines(problems + report);
  if (json) {
    QJsonArray items;
    for (std::string l; std::getline(lines, l);) items.append(QString::fromStdString(l));
    QJsonObject o{{"settings", sealconf::kPath},
                  {"verify", level},
                  {"trustAnchors", QString::fromStdString(s.trustAnchors)},
                  {"crl", QString::fromStdString(s.crl)},
                  {"usable", usable},
                  {"lines", items}};
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
  } else {
    std::printf("settings %s\nverify %s\n", sealconf::kPath, level);
    if (!s.trustAnchors.empty()) std::printf("trust-anchors %s\n", s.trustAnchors.c_str());
    if (!s.crl.empty()) std::printf("crl %s\n", s.crl.c_str());
    for (std::string l; std::getline(lines, l);) std::printf("  %s\n", l.c_str());
    std::printf("%s\n", usable ? "the plug-in verifies at this level"
                               : "the plug-in refuses to verify and to sign with these settings (4396)");
  }
  return usable ? 0 : 1;
}
