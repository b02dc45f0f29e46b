/*
 * Works out the size of a page from the package's XML and tests a seal's rectangle against it.
 * sealWithinPage relies on pageBox, which scans the document's file once for both the shared box
 * and the page's BaseLoc, then follows that path to scan the page's own file. Results travel
 * through arguments alone, so nothing is kept between calls.
 */
#include "pagearea.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace ofd {
namespace {

QByteArray qbytes(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

// Runs of whitespace count as one separator, so "0 0  210 297" still gives four numbers. `out` is
// written only on success.
bool parseBox(const QString& text, Box& out) {
  const QStringList v = text.simplified().split(QLatin1Char(' '));
  if (v.size() != 4) return false;
  double n[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    n[i] = v[i].toDouble(&ok);
    if (!ok) return false;
  }
  if (n[2] <= 0 || n[3] <= 0) return false;
  out = {n[0], n[1], n[2], n[3]};
  return true;
}

// The PhysicalBox inside the first `area` element (Area or PageArea); the
// BaseLoc of the page'th Page of Pages when `page` > 0.
void scan(const Bytes& xml, const char* area, int page, bool& hasBox, Box& box, std::string* baseLoc) {
  QXmlStreamReader r(qbytes(xml));
  bool inArea = false, inPages = false;
  // Counts the Page elements inside Pages, from 1: page 3 takes the third, and 0 matches none.
  int seen = 0;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isEndElement()) {
      if (r.name() == QLatin1String(area)) inArea = false;
      if (r.name() == QLatin1String("Pages")) inPages = false;
      continue;
    }
    if (!r.isStartElement()) continue;
    const auto name = r.name();
    if (name == QLatin1String(area)) {
      inArea = true;
    } else if (name == QLatin1String("Pages")) {
      inPages = true;
    } else if (inArea && !hasBox && name == QLatin1String("PhysicalBox")) {
      // A box that does not parse leaves hasBox false, so a later PhysicalBox in the area is still
      // tried; after one success the rest are passed over.
      hasBox = parseBox(r.readElementText(), box);
    } else if (inPages && baseLoc != nullptr && name == QLatin1String("Page") && ++seen == page) {
      *baseLoc = r.attributes().value(QLatin1String("BaseLoc")).toString().toStdString();
    }
  }
}

std::string mm(double v) { return QString::number(v, 'g', 6).toStdString(); }

}  // namespace

bool pageBox(const OfdPackage& package, const std::string& docPath, int page, Box& out, std::string& error) {
  const OfdPackage::Entry* document = package.find(docPath);
  if (document == nullptr) {
    error = docPath + " is not in the package";
    return false;
  }
  bool docHasBox = false, pageHasBox = false;
  Box docBox, pageBoxValue;
  std::string baseLoc;
  scan(document->data, "PageArea", page, docHasBox, docBox, &baseLoc);
  const std::string pagePath = baseLoc.empty() ? "" : resolvePath(dirOf(docPath), baseLoc);
  // With no path or no such file, pageHasBox stays false and the document's box decides.
  const OfdPackage::Entry* pageFile = pagePath.empty() ? nullptr : package.find(pagePath);
  if (pageFile != nullptr) scan(pageFile->data, "Area", 0, pageHasBox, pageBoxValue, nullptr);
  if (!pageHasBox && !docHasBox) {
    error = "page " + std::to_string(page) + " gives no size (no PhysicalBox in its Area or the document's PageArea)";
    return false;
  }
  out = pageHasBox ? pageBoxValue : docBox;
  return true;
}

bool sealWithinPage(const OfdPackage& package, const std::string& docPath, int page, const Box& seal,
                    std::string& error) {
  Box p;
  if (!pageBox(package, docPath, page, p, error)) return false;
  // Positions are from the page box's own corner, as the seal's Boundary is.
  const double slack = 1e-6;
  // The slack absorbs rounding in the sums. On a page 210 wide, a seal 40 wide fits at x = 170
  // (210) but not at x = 171 (211).
  if (seal.x >= -slack && seal.y >= -slack && seal.x + seal.w <= p.w + slack && seal.y + seal.h <= p.h + slack)
    return true;
  error = "the seal (" + mm(seal.w) + " x " + mm(seal.h) + " mm at " + mm(seal.x) + "," + mm(seal.y) +
          ") does not lie within page " + std::to_string(page) + " (" + mm(p.w) + " x " + mm(p.h) + " mm)" +
          (seal.w > p.w || seal.h > p.h ? ", it is larger than the page" : "") +
          "; --allow-outside places it anyway";
  return false;
}

}  // namespace ofd
