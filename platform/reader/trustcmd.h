// oeshost trust: the plug-in's verification settings as the plug-in itself
// reads them (level, trust anchors, CRLs) and what is wrong with them.
#pragma once

#include <QJsonObject>

#include <string>

struct TrustSettingsReport {
  bool usable = true;  // false: the settings make the plug-in refuse (4396)
  std::string text;    // for people
  QJsonObject json;    // for scripts
};

TrustSettingsReport trustSettings();
