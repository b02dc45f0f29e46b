// The document that placing and checking seals work on: the package, its
// OFD.xml, the Document.xml that OFD.xml names and where its signature list
// is or goes. What checking refuses, placing refuses too, before the plug-in
// is asked for anything.
#pragma once

#include <cstddef>
#include <string>

#include "bytes.h"
#include "ofdpackage.h"
#include "ofdxml.h"

namespace ofdsign {

struct Document {
  OfdPackage package;
  Bytes ofdXml;
  ofd::Root root;
  std::string docPath;
  std::string signaturesPath;  // where Signatures.xml is or goes
};

// `lazy`: the files are read as they are needed, not all at once.
bool openDocument(const std::string& path, Document& doc, std::string& error, bool lazy = false);

// Bounds far beyond any real document; past them a document is an attack on
// the reader's time and memory, not something to check.
constexpr size_t kMaxSignatures = 1000;
constexpr size_t kMaxReferences = 10000;        // of one signature
constexpr size_t kMaxReferencesInAll = 200000;  // of all signatures together

// The document's signature list; an unsigned document (no link in OFD.xml)
// gives an empty list.
bool readSignatures(const Document& doc, ofd::SignatureList& list, std::string& error);

std::string base64(const Bytes& b);
Bytes unbase64(const std::string& s);
inline bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace ofdsign
