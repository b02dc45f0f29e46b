#include "coverage.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>

namespace coverage {
namespace {

QByteArray qbytes(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())); }

// The files a reader reaches, each once, in the order reached.
class Walk {
 public:
  Walk(const OfdPackage& package, const std::string& docPath) : package_(package), docDir_(dirOf(docPath)) {}

  // A path written in `from`: relative to that file's folder (or `base`)
  // as the format has it; producers also write paths from the document's
  // folder or the package root, which a reader finds as well. Every one of
  // these the package holds: readers differ in which they try first.
  void locate(const std::string& ref, const std::string& from, std::vector<std::string>& into,
              const std::string& base = "") const {
    const std::string trimmed = QString::fromStdString(ref).trimmed().toStdString();
    if (trimmed.empty()) return;
    const std::string fromDir = dirOf(from);
    const size_t before = into.size();
    for (const std::string& dir : {base.empty() ? fromDir : base, fromDir, docDir_, std::string()}) {
      const std::string p = resolvePath(dir, trimmed);
      if (!p.empty() && package_.has(p) && std::find(into.begin() + static_cast<long>(before), into.end(), p) == into.end())
        into.push_back(p);
    }
  }

  // Adds a file; true when it is new.
  bool add(const std::string& path) {
    if (path.empty() || !seen_.insert(path).second) return false;
    files_.push_back(path);
    return true;
  }

  void document(const std::string& docPath) {
    if (!add(docPath)) return;
    std::vector<std::string> res, templates, pages, annotations;
    read(docPath, [&](QXmlStreamReader& xml) {
      const QStringRef n = xml.name();
      if (n == QLatin1String("PublicRes") || n == QLatin1String("DocumentRes"))
        locate(text(xml), docPath, res);
      else if (n == QLatin1String("TemplatePage"))
        locate(attr(xml, "BaseLoc"), docPath, templates);
      else if (n == QLatin1String("Page"))
        locate(attr(xml, "BaseLoc"), docPath, pages);
      else if (n == QLatin1String("Annotations"))
        locate(text(xml), docPath, annotations);
    });
    for (const std::string& r : res) resource(r);
    for (const std::string& t : templates) page(t);
    for (const std::string& p : pages) page(p);
    for (const std::string& a : annotations) annotationList(a);
  }

  const std::vector<std::string>& files() const { return files_; }

 private:
  template <typename Fn>
  void read(const std::string& path, Fn onElement) {
    // find() reads a file of a package opened lazily; one that cannot be
    // read is the package's damage, which the verdict reports.
    const OfdPackage::Entry* e = package_.find(path);
    if (e == nullptr) return;
    QXmlStreamReader xml(qbytes(e->data));
    while (!xml.atEnd()) {
      xml.readNext();
      if (xml.isStartElement()) onElement(xml);
    }
    // A damaged file is still drawn as far as it goes: what it named so far counts.
  }

  static std::string attr(const QXmlStreamReader& xml, const char* name) {
    return xml.attributes().value(QLatin1String(name)).toString().toStdString();
  }
  static std::string text(QXmlStreamReader& xml) {
    return xml.readElementText(QXmlStreamReader::SkipChildElements).toStdString();
  }

  void page(const std::string& path) {
    if (!add(path)) return;
    std::vector<std::string> res;
    read(path, [&](QXmlStreamReader& xml) {
      if (xml.name() == QLatin1String("PageRes")) locate(text(xml), path, res);
    });
    for (const std::string& r : res) resource(r);
  }

  // A resource file and the files it names below its BaseLoc folder.
  void resource(const std::string& path) {
    if (!add(path)) return;
    std::string base = dirOf(path);
    std::vector<std::string> media;
    read(path, [&](QXmlStreamReader& xml) {
      const QStringRef n = xml.name();
      if (n == QLatin1String("Res")) {
        const std::string loc = attr(xml, "BaseLoc");
        if (!loc.empty()) base = resolvePath(dirOf(path), loc);
      } else if (n == QLatin1String("MediaFile") || n == QLatin1String("FontFile")) {
        locate(text(xml), path, media, base);
      } else if (n == QLatin1String("ColorSpace")) {
        const std::string profile = attr(xml, "Profile");
        if (!profile.empty()) locate(profile, path, media, base);
      }
    });
    for (const std::string& m : media) add(m);
  }

  void annotationList(const std::string& path) {
    if (!add(path)) return;
    std::vector<std::string> files;
    read(path, [&](QXmlStreamReader& xml) {
      if (xml.name() == QLatin1String("FileLoc")) locate(text(xml), path, files);
    });
    for (const std::string& f : files) add(f);
  }

  const OfdPackage& package_;
  const std::string docDir_;
  std::set<std::string> seen_;
  std::vector<std::string> files_;
};

}  // namespace

std::vector<std::string> drawnFiles(const OfdPackage& package, const std::string& docPath) {
  Walk walk(package, docPath);
  if (package.has("OFD.xml")) walk.add("OFD.xml");
  walk.document(docPath);
  return walk.files();
}

std::string wrongDocument(const OfdPackage& package, const std::string& docPath, const std::string& signaturesPath,
                          const std::set<std::string>& covered) {
  const std::string head = "the document shown is not the one signed: ";
  if (covered.count(docPath) == 0) return head + docPath + " is covered by no signature";
  // The document whose folder holds the signature list: the nearest folder
  // above it with a file of the shown document's name.
  const size_t slash = docPath.rfind('/');
  const std::string name = slash == std::string::npos ? docPath : docPath.substr(slash + 1);
  for (std::string dir = dirOf(signaturesPath);; dir = dirOf(dir)) {
    const std::string owner = (dir.empty() ? "" : dir + "/") + name;
    if (package.has(owner))
      return owner == docPath ? "" : head + "OFD.xml shows " + docPath + ", the signatures are those of " + owner;
    if (dir.empty()) return "";
  }
}

}  // namespace coverage
