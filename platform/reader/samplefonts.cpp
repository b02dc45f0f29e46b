// oeshost-fonts.so: Qt's font metrics for `oeshost sample` (samplefonts.h).
#include "samplefonts.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <map>
#include <memory>
#include <new>

struct OeshostFonts {
  static constexpr int kPixels = 1000;
  OeshostFonts(int& argc, char** argv, const char* family, double sizeMm) : app(argc, argv), size(sizeMm) {
    QFont font(QString::fromUtf8(family));
    font.setPixelSize(kPixels);
    metrics = std::make_unique<QFontMetricsF>(font);
  }
  QGuiApplication app;
  double size;
  std::unique_ptr<QFontMetricsF> metrics;
  std::map<uint32_t, double> cache;
};

extern "C" {

OeshostFonts* oeshostFontsOpen(int* argc, char** argv, const char* family, double sizeMm) {
  if (argc == nullptr || family == nullptr) return nullptr;
  // Font metrics need Qt's GUI part, but no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt's notes about the session (no runtime folder, and the like) are no
  // concern of someone writing a sample.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "oeshost: %s\n", qUtf8Printable(text));
  });
  try {
    return new OeshostFonts(*argc, argv, family, sizeMm);
  } catch (...) {
    return nullptr;
  }
}

double oeshostFontsAdvance(OeshostFonts* fonts, uint32_t ch) {
  auto it = fonts->cache.find(ch);
  if (it != fonts->cache.end()) return it->second;
  const double a = fonts->metrics->horizontalAdvance(QString::fromUcs4(&ch, 1)) / OeshostFonts::kPixels * fonts->size;
  try {
    fonts->cache.emplace(ch, a);
  } catch (const std::bad_alloc&) {
    // Not kept, still right.
  }
  return a;
}

void oeshostFontsClose(OeshostFonts* fonts) { delete fonts; }
}
