// What a reader draws of a document, to tell which of it the signatures
// protect. A signature protects only the files its references name; many
// producers leave OFD.xml (which names the document to draw and holds its
// metadata) and template pages out, so a reader must know what else it
// shows.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ofdpackage.h"

namespace coverage {

// The package files a reader draws for the document at `docPath`, in the
// order it reaches them: OFD.xml, the Document.xml, its document resources,
// template pages, pages, the page resources and the files of every resource
// (pictures, fonts, colour profiles), the annotation list and the
// annotations. Only files that are in the package; signatures' own files are
// not among them (each signature's checks cover those).
std::vector<std::string> drawnFiles(const OfdPackage& package, const std::string& docPath);

// Why the document shown is not the one signed, or empty: its Document.xml
// is covered by no valid signature (`covered`), or the signature list lies
// in the folder of another document.
std::string wrongDocument(const OfdPackage& package, const std::string& docPath, const std::string& signaturesPath,
                          const std::set<std::string>& covered);

}  // namespace coverage
