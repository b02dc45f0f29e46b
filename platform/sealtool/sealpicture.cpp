// The seal's picture, drawn with Qt's painter into an image: no display is
// needed, but text needs a QGuiApplication for the font database, so one is
// made when the caller has none: on the "minimal" platform with fonts, which
// needs no display (the "offscreen" one leaves its screen behind when it is
// torn down).
#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QtMath>

#include <cstdlib>
#include <memory>
#include <string>

#include "sealmaker.h"

namespace sealmaker {
namespace {

const QColor kSealRed(0xD0, 0x10, 0x10);
constexpr char kFontFamily[] = "WenQuanYi Zen Hei";

void drawStar(QPainter& p, QPointF centre, qreal outer) {
  QPolygonF star;
  for (int i = 0; i < 10; ++i) {
    qreal r = (i % 2 == 0) ? outer : outer * 0.382;
    qreal a = -M_PI / 2 + i * M_PI / 5;
    star << QPointF(centre.x() + r * qCos(a), centre.y() + r * qSin(a));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kSealRed);
  p.drawPolygon(star);
}

// The name's characters upright along the upper arc, centred on the top.
void drawRimText(QPainter& p, const QString& text, QPointF centre, qreal radius, qreal fontPx) {
  QFont font(kFontFamily);
  font.setPixelSize(static_cast<int>(fontPx));
  font.setBold(true);
  p.setFont(font);
  p.setPen(kSealRed);
  const int n = text.size();
  if (n == 0) return;
  // The arc spans up to 240 degrees; a short name keeps its characters close.
  const qreal step = qMin<qreal>(qDegreesToRadians(240.0) / n, 2 * qAsin(qMin<qreal>(1.0, fontPx / (2 * radius))) * 1.15);
  const qreal start = -M_PI / 2 - step * (n - 1) / 2;
  QFontMetricsF fm(font);
  for (int i = 0; i < n; ++i) {
    qreal a = start + i * step;
    p.save();
    p.translate(centre.x() + radius * qCos(a), centre.y() + radius * qSin(a));
    p.rotate(qRadiansToDegrees(a + M_PI / 2));
    QString ch = text.mid(i, 1);
    p.drawText(QPointF(-fm.horizontalAdvance(ch) / 2, fm.ascent() / 2), ch);
    p.restore();
  }
}

}  // namespace

Bytes renderSealPicture(const std::string& name, int size) {
  if (size < 32 || size > 2048) return {};
  std::unique_ptr<QGuiApplication> ownApp;
  if (QGuiApplication::instance() == nullptr) {
    static int argc = 1;
    static char arg0[] = "sealtool";
    static char* argv[] = {arg0, nullptr};
    // Only our own instance is set up so; the caller's setting comes back.
    const char* old = getenv("QT_QPA_PLATFORM");
    std::string saved = old != nullptr ? old : "";
    setenv("QT_QPA_PLATFORM", "minimal:enable_fonts", 1);
    ownApp = std::make_unique<QGuiApplication>(argc, argv);
    if (old != nullptr)
      setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
    else
      unsetenv("QT_QPA_PLATFORM");
  }

  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const qreal s = size;
    const QPointF centre(s / 2, s / 2);
    const qreal ring = s * 0.04;
    p.setPen(QPen(kSealRed, ring));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, s / 2 - ring, s / 2 - ring);
    drawStar(p, centre, s * 0.16);
    drawRimText(p, QString::fromStdString(name), centre, s / 2 - ring * 2 - s * 0.07, s * 0.13);
  }

  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return Bytes(png.begin(), png.end());
}

}  // namespace sealmaker
