#include "ofdxml.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTextBoundaryFinder>
#include <QTextCodec>
#include <QUuid>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace ofd {
namespace {
QByteArray qbytes(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}
Bytes fromQ(const QByteArray& a) { return Bytes(a.begin(), a.end()); }
std::string str(const QStringRef& s) { return s.toString().toStdString(); }
std::string str(const QString& s) { return s.toStdString(); }

// The reader reports atEnd() after an error as well, so the parse loops stop in the same way on
// broken input and on complete input. This check after the loop is what tells the two apart.
bool failed(const QXmlStreamReader& xml, const char* what, std::string& error) {
  if (!xml.hasError()) return false;
  error = std::string(what) + " is not well-formed XML: " + str(xml.errorString()) + " (line " +
          std::to_string(xml.lineNumber()) + ")";
  return true;
}

// A document type declaration in a file no signature covers: its entities
// (and default attributes) are expanded by some readers, left as written or
// dropped by others, so that a path in it names a different file for each.
// Producers write none.
bool refusedDtd(const QXmlStreamReader& xml, const char* what, std::string& error) {
  if (!xml.isDTD()) return false;
  error = std::string(what) + " declares a document type (DOCTYPE), whose entities readers expand differently";
  return true;
}

// The end of reading a file whose root element must be there.
bool finished(const QXmlStreamReader& xml, bool sawRoot, const char* what, std::string& error) {
  if (failed(xml, what, error)) return false;
  if (!sawRoot) {
    error = std::string(what) + " is empty";
    return false;
  }
  return true;
}

// A missing attribute and one with no text both come back as an empty string, so callers cannot
// distinguish them.
std::string attr(const QXmlStreamReader& xml, const char* name) {
  return str(xml.attributes().value(QLatin1String(name)));
}

// Element text, or empty with the reader's error set.
std::string text(QXmlStreamReader& xml) {
  // The reader must stand on a start tag. The call moves it to the matching end tag, so the
  // calling loop does not see that end tag as a separate token. Text inside child elements is left
  // out.
  return str(xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
}

void start(QXmlStreamWriter& w, const char* name) { w.writeStartElement(kNamespace, name); }
void element(QXmlStreamWriter& w, const char* name, const std::string& value) {
  w.writeTextElement(kNamespace, name, QString::fromStdString(value));
}
void attribute(QXmlStreamWriter& w, const char* name, const std::string& value) {
  w.writeAttribute(name, QString::fromStdString(value));
}

// A new XML file in the OFD namespace, with the usual "ofd" prefix.
class XmlOut {
 public:
  // The writer keeps a pointer to bytes_, so bytes_ has to be declared before w: members are
  // constructed in declaration order.
  XmlOut() : w(&bytes_) {
    w.setAutoFormatting(true);
    w.writeStartDocument();
    // Written before any element, the declaration lands on the root, and start() and element()
    // then get the ofd prefix from the namespace alone.
    w.writeNamespace(kNamespace, "ofd");
  }
  Bytes finish() {
    w.writeEndDocument();
    return fromQ(bytes_);
  }

 private:
  QByteArray bytes_;

 public:
  QXmlStreamWriter w;
};
}  // namespace

bool readRoot(const Bytes& data, Root& out, std::string& error) {
  out = Root();
  QXmlStreamReader xml(qbytes(data));
  bool inBody = false, done = false, sawDocRoot = false;
  std::string twice;
  // A second one: a reader that takes the first shows another document, or
  // another signature list, than one that takes the last.
  auto once = [&](bool& seen, const std::string& was, const char* what) {
    const std::string now = text(xml);
    if (seen && twice.empty())
      twice = std::string("OFD.xml names two ") + what + " for its document: " + was + " and " + now;
    seen = true;
    return now;
  };
  int depth = 0;  // of the element met, the root's 1
  while (!xml.atEnd() && !done) {
    xml.readNext();
    if (refusedDtd(xml, "OFD.xml", error)) return false;
    if (xml.isEndElement()) --depth;
    if (xml.isStartElement()) {
      ++depth;
      if (xml.name() == QLatin1String("DocBody")) {
        // Inside another element it is the first for a reader that searches
        // the whole file, not for one that looks among the root's children.
        if (depth != 2) {
          error = "OFD.xml holds a DocBody inside another element than its root";
          return false;
        }
        inBody = true;
      } else if (inBody && xml.name() == QLatin1String("DocRoot")) {
        out.docRoot = once(sawDocRoot, out.docRoot, "documents (DocRoot)");
      } else if (inBody && xml.name() == QLatin1String("Signatures")) {
        out.signatures = once(out.hasSignaturesElement, out.signatures, "signature lists (Signatures)");
      }
    } else if (xml.isEndElement() && xml.name() == QLatin1String("DocBody")) {
      done = true;  // the first document is the one we work on
    }
  }
  if (failed(xml, "OFD.xml", error)) return false;
  if (!twice.empty()) {
    error = twice;
    return false;
  }
  if (out.docRoot.empty()) {
    error = "OFD.xml names no document (no DocBody/DocRoot)";
    return false;
  }
  return true;
}

bool addSignaturesLink(const Bytes& data, const std::string& ref, Bytes& out, std::string& error) {
  // Edited as text in the encoding the file declares, so that every other
  // character comes back as it was (a GB 18030 file read as UTF-8 would have
  // its Chinese text replaced), and only when the text reads back to the
  // very same octets. A UTF-8 byte order mark is kept as it stands.
  static const QByteArray kUtf8Bom("\xEF\xBB\xBF");
  QByteArray body = qbytes(data);
  const bool bom = body.startsWith(kUtf8Bom);
  if (bom) body.remove(0, kUtf8Bom.size());
  QString encoding = QStringLiteral("UTF-8");
  {
    QXmlStreamReader declaration(body);
    while (!declaration.atEnd() && !declaration.isStartDocument() && !declaration.isStartElement())
      declaration.readNext();
    if (!declaration.documentEncoding().isEmpty()) encoding = declaration.documentEncoding().toString();
  }
  QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
  if (codec == nullptr) {
    error = "OFD.xml declares the encoding " + str(encoding) + ", which cannot be read here";
    return false;
  }
  const QString doc = codec->toUnicode(body);
  if (codec->fromUnicode(doc) != body) {
    error = "OFD.xml is not valid " + str(encoding) + " text; adding the signature list would change other text in it";
    return false;
  }
  // Parsed from the decoded text so that the reader's character offsets
  // index it exactly; the new element goes in just before </DocBody>.
  QXmlStreamReader xml(doc);
  QString prefix;
  qint64 endTag = -1;
  while (!xml.atEnd() && endTag < 0) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("DocBody")) prefix = xml.prefix().toString();
    if (xml.isEndElement() && xml.name() == QLatin1String("DocBody"))
      endTag = doc.lastIndexOf(QLatin1String("</"), static_cast<int>(xml.characterOffset()) - 1);
  }
  if (failed(xml, "OFD.xml", error)) return false;
  if (endTag < 0) {
    error = "OFD.xml has no DocBody";
    return false;
  }
  QString name = prefix.isEmpty() ? QStringLiteral("Signatures") : prefix + QStringLiteral(":Signatures");
  QString escaped = QString::fromStdString(ref).toHtmlEscaped();
  QString insert = QStringLiteral("<%1>%2</%1>").arg(name, escaped);
  QString result = doc;
  result.insert(static_cast<int>(endTag), insert);
  const QByteArray written = (bom ? kUtf8Bom : QByteArray()) + codec->fromUnicode(result);
  out = fromQ(written);
  return true;
}

// IDs come in document order. A Page without an ID still adds an empty entry, so the position in
// ids stays equal to the page number minus one.
bool readPageIds(const Bytes& data, std::vector<std::string>& ids, std::string& error) {
  ids.clear();
  QXmlStreamReader xml(qbytes(data));
  bool inPages = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("Pages")) inPages = true;
    if (xml.isEndElement() && xml.name() == QLatin1String("Pages")) inPages = false;
    if (inPages && xml.isStartElement() && xml.name() == QLatin1String("Page")) ids.push_back(attr(xml, "ID"));
  }
  return !failed(xml, "Document.xml", error);
}

bool readSignatureList(const Bytes& data, SignatureList& out, std::string& error) {
  out = SignatureList();
  QXmlStreamReader xml(qbytes(data));
  bool sawRoot = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (refusedDtd(xml, "Signatures.xml", error)) return false;
    if (!xml.isStartElement()) continue;
    if (!sawRoot) {
      if (xml.name() != QLatin1String("Signatures")) {
        error = "Signatures.xml does not hold a Signatures list";
        return false;
      }
      sawRoot = true;
    } else if (xml.name() == QLatin1String("MaxSignId")) {
      bool ok = false;
      out.maxSignId = QString::fromStdString(text(xml)).toLongLong(&ok);
      if (!ok) out.maxSignId = 0;
    } else if (xml.name() == QLatin1String("Signature")) {
      out.signatures.push_back({attr(xml, "ID"), attr(xml, "Type"), attr(xml, "BaseLoc")});
    }
  }
  return finished(xml, sawRoot, "Signatures.xml", error);
}

// The list is written anew from the struct, so whatever readSignatureList did not pick up from an
// older file is gone after a read and write.
Bytes writeSignatureList(const SignatureList& list) {
  XmlOut doc;
  QXmlStreamWriter* w = &doc.w;
  start(*w, "Signatures");
  element(*w, "MaxSignId", std::to_string(list.maxSignId));
  for (const SignatureRef& s : list.signatures) {
    // An empty element accepts attributes until the next write and needs no writeEndElement.
    w->writeEmptyElement(kNamespace, "Signature");
    attribute(*w, "ID", s.id);
    if (!s.type.empty()) attribute(*w, "Type", s.type);
    attribute(*w, "BaseLoc", s.baseLoc);
  }
  w->writeEndElement();
  return doc.finish();
}

// Only a wrong root or malformed XML fails. Other absent elements leave their fields as a fresh
// Signature has them, so callers have to check the ones they need. inSeal and ref remember the
// enclosing element, because BaseLoc and CheckValue count only inside Seal and Reference.
bool readSignature(const Bytes& data, Signature& out, std::string& error) {
  out = Signature();
  QXmlStreamReader xml(qbytes(data));
  bool sawRoot = false, inSeal = false;
  Reference* ref = nullptr;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isEndElement()) {
      if (xml.name() == QLatin1String("Seal")) inSeal = false;
      // Clearing ref keeps a CheckValue outside any Reference from overwriting the last one read.
      if (xml.name() == QLatin1String("Reference")) ref = nullptr;
      continue;
    }
    if (!xml.isStartElement()) continue;
    const QStringRef n = xml.name();
    if (!sawRoot) {
      if (n != QLatin1String("Signature")) {
        error = "Signature.xml does not hold a Signature";
        return false;
      }
      sawRoot = true;
    } else if (n == QLatin1String("Provider")) {
      out.providerName = attr(xml, "ProviderName");
      out.company = attr(xml, "Company");
      out.version = attr(xml, "Version");
    } else if (n == QLatin1String("SignatureMethod")) {
      out.signatureMethod = text(xml);
    } else if (n == QLatin1String("SignatureDateTime")) {
      out.signatureDateTime = text(xml);
    } else if (n == QLatin1String("References")) {
      out.checkMethod = attr(xml, "CheckMethod");
    } else if (n == QLatin1String("Reference")) {
      out.references.push_back({attr(xml, "FileRef"), ""});
      // Adding to the vector can move its elements, so the pointer is taken afresh after each
      // push_back.
      ref = &out.references.back();
    } else if (n == QLatin1String("CheckValue") && ref != nullptr) {
      ref->checkValue = text(xml);
    } else if (n == QLatin1String("StampAnnot")) {
      out.stamps.push_back({attr(xml, "ID"), attr(xml, "PageRef"), attr(xml, "Boundary")});
    } else if (n == QLatin1String("Seal")) {
      inSeal = true;
    } else if (n == QLatin1String("BaseLoc") && inSeal) {
      out.sealLoc = text(xml);
    } else if (n == QLatin1String("SignedValue")) {
      out.signedValueLoc = text(xml);
    }
  }
  return finished(xml, sawRoot, "Signature.xml", error);
}

// SignedInfo encloses everything except SignedValue, which follows it as a sibling. Seal is
// written even when sealLoc is empty.
Bytes writeSignature(const Signature& sig) {
  XmlOut doc;
  QXmlStreamWriter* w = &doc.w;
  start(*w, "Signature");
  start(*w, "SignedInfo");
  w->writeEmptyElement(kNamespace, "Provider");
  attribute(*w, "ProviderName", sig.providerName);
  attribute(*w, "Company", sig.company);
  attribute(*w, "Version", sig.version);
  element(*w, "SignatureMethod", sig.signatureMethod);
  element(*w, "SignatureDateTime", sig.signatureDateTime);
  start(*w, "References");
  // Attributes must follow their start tag directly; once a child or text is written the tag is
  // closed.
  attribute(*w, "CheckMethod", sig.checkMethod);
  for (const Reference& r : sig.references) {
    start(*w, "Reference");
    attribute(*w, "FileRef", r.fileRef);
    element(*w, "CheckValue", r.checkValue);
    w->writeEndElement();
  }
  w->writeEndElement();
  for (const StampAnnot& s : sig.stamps) {
    w->writeEmptyElement(kNamespace, "StampAnnot");
    attribute(*w, "ID", s.id);
    attribute(*w, "PageRef", s.pageRef);
    attribute(*w, "Boundary", s.boundary);
  }
  start(*w, "Seal");
  element(*w, "BaseLoc", sig.sealLoc);
  w->writeEndElement();
  w->writeEndElement();  // SignedInfo
  element(*w, "SignedValue", sig.signedValueLoc);
  w->writeEndElement();
  return doc.finish();
}

namespace {
// Layout of the sample page, in millimetres: an A4 page with 20 mm margins.
constexpr double kLeft = 20, kTop = 30, kWidth = 170, kFontSize = kSampleFontSize, kLineHeight = 8;

// The text in lines that fit the page width: at its line breaks, and at the
// last place before the right margin where a line may break (between words,
// between CJK characters), as Unicode's line breaking rules give them. A
// word longer than a whole line is broken where it reaches the margin.
std::vector<QVector<uint>> wrap(const QString& text, const SampleAdvance& advance) {
  std::vector<QVector<uint>> lines;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QVector<uint> line;
    double width = 0;
    auto breakLine = [&] {
      while (!line.isEmpty() && QChar::isSpace(line.back())) line.pop_back();  // spaces at the end are not drawn
      lines.push_back(line);
      line.clear();
      width = 0;
    };
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, paragraph);
    int from = 0;
    while (from < paragraph.size()) {
      int to = breaks.toNextBoundary();
      if (to < 0 || to <= from) to = paragraph.size();
      const QVector<uint> piece = paragraph.mid(from, to - from).toUcs4();
      from = to;
      double pieceWidth = 0, inked = 0;  // with and without its trailing spaces
      for (uint ch : piece) {
        pieceWidth += advance(ch);
        if (!QChar::isSpace(ch)) inked = pieceWidth;
      }
      if (width + inked > kWidth && !line.isEmpty()) breakLine();
      if (inked <= kWidth) {
        line += piece;
        width += pieceWidth;
        continue;
      }
      for (uint ch : piece) {  // longer than a line
        if (width + advance(ch) > kWidth && !line.isEmpty() && !QChar::isSpace(ch)) breakLine();
        line.push_back(ch);
        width += advance(ch);
      }
    }
    while (!line.isEmpty() && QChar::isSpace(line.back())) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Six significant digits without trailing zeros, and a decimal point in any locale: 20 gives "20",
// 2.5 gives "2.5".
std::string mm(double v) { return QString::number(v, 'g', 6).toStdString(); }
}  // namespace

Bytes samplePage(const std::string& body, const SampleAdvance& advance, int& maxId) {
  XmlOut doc;
  QXmlStreamWriter* w = &doc.w;
  start(*w, "Page");
  start(*w, "Content");
  start(*w, "Layer");
  w->writeAttribute("ID", "3");
  // One text object per line; each glyph's position is given by DeltaX, so
  // that viewers place the glyphs instead of stacking them on one spot.
  int id = 4;
  double top = kTop;
  for (const QVector<uint>& line : wrap(QString::fromStdString(body), advance)) {
    if (!line.isEmpty()) {
      double width = 0;
      std::string deltaX;
      for (int i = 0; i < line.size(); ++i) {
        if (i > 0) deltaX += (deltaX.empty() ? "" : " ") + mm(advance(line[i - 1]));
        width += advance(line[i]);
      }
      start(*w, "TextObject");
      attribute(*w, "ID", std::to_string(id++));
      attribute(*w, "Boundary", mm(kLeft) + " " + mm(top) + " " + mm(std::max(width, 1.0)) + " " + mm(kLineHeight));
      w->writeAttribute("Font", "2");
      attribute(*w, "Size", mm(kFontSize));
      start(*w, "TextCode");
      w->writeAttribute("X", "0");
      attribute(*w, "Y", mm(kFontSize));
      if (!deltaX.empty()) attribute(*w, "DeltaX", deltaX);
      w->writeCharacters(QString::fromUcs4(line.constData(), line.size()));
      w->writeEndElement();
      w->writeEndElement();
    }
    top += kLineHeight;
  }
  w->writeEndElement();
  w->writeEndElement();
  w->writeEndElement();
  maxId = id - 1;
  return doc.finish();
}

std::vector<SampleFile> sampleDocument(const std::string& title, const std::string& body,
                                       const SampleAdvance& advance) {
  std::vector<SampleFile> files;
  int maxId = 3;
  const Bytes page = samplePage(body, advance, maxId);
  {
    XmlOut doc;
    QXmlStreamWriter* w = &doc.w;
    start(*w, "OFD");
    w->writeAttribute("Version", "1.0");
    w->writeAttribute("DocType", "OFD");
    start(*w, "DocBody");
    start(*w, "DocInfo");
    element(*w, "DocID", QUuid::createUuid().toString(QUuid::Id128).toStdString());
    element(*w, "Title", title);
    element(*w, "CreationDate", QDate::currentDate().toString(Qt::ISODate).toStdString());
    w->writeEndElement();
    element(*w, "DocRoot", "Doc_0/Document.xml");
    w->writeEndElement();
    w->writeEndElement();
    files.push_back({"OFD.xml", doc.finish()});
  }
  {
    XmlOut doc;
    QXmlStreamWriter* w = &doc.w;
    start(*w, "Document");
    start(*w, "CommonData");
    element(*w, "MaxUnitID", std::to_string(maxId));
    start(*w, "PageArea");
    element(*w, "PhysicalBox", "0 0 210 297");
    w->writeEndElement();
    element(*w, "PublicRes", "PublicRes.xml");
    w->writeEndElement();
    start(*w, "Pages");
    w->writeEmptyElement(kNamespace, "Page");
    w->writeAttribute("ID", "1");
    w->writeAttribute("BaseLoc", "Pages/Page_0/Content.xml");
    w->writeEndElement();
    w->writeEndElement();
    files.push_back({"Doc_0/Document.xml", doc.finish()});
  }
  {
    XmlOut doc;
    QXmlStreamWriter* w = &doc.w;
    start(*w, "Res");
    w->writeAttribute("BaseLoc", "Res");
    start(*w, "Fonts");
    w->writeEmptyElement(kNamespace, "Font");
    w->writeAttribute("ID", "2");
    w->writeAttribute("FontName", QString::fromUtf8(kSampleFont));
    w->writeAttribute("FamilyName", QString::fromUtf8(kSampleFont));
    w->writeEndElement();
    w->writeEndElement();
    files.push_back({"Doc_0/PublicRes.xml", doc.finish()});
  }
  files.push_back({"Doc_0/Pages/Page_0/Content.xml", page});
  return files;
}
}  // namespace ofd
