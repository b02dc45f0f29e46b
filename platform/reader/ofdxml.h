// The OFD files that placing and checking seals read and write: the package
// root OFD.xml, the document's page list, Signatures.xml and Signature.xml.
// Read with Qt's XML stream reader, written with its stream writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bytes.h"

namespace ofd {
constexpr char kNamespace[] = "http://www.ofdspec.org/2016";

struct Root {
  std::string docRoot;     // as written in DocBody/DocRoot
  std::string signatures;  // DocBody/Signatures, empty when absent
  bool hasSignaturesElement = false;  // present, even if empty
};
bool readRoot(const Bytes& xml, Root& out, std::string& error);
// OFD.xml with a Signatures element added as the last child of the first
// DocBody; everything else is kept byte for byte.
bool addSignaturesLink(const Bytes& xml, const std::string& ref, Bytes& out, std::string& error);

// The ID of each page of a Document.xml, in page order.
bool readPageIds(const Bytes& xml, std::vector<std::string>& ids, std::string& error);

struct SignatureRef {
  std::string id, type, baseLoc;
};
struct SignatureList {
  long long maxSignId = 0;
  std::vector<SignatureRef> signatures;
};
bool readSignatureList(const Bytes& xml, SignatureList& out, std::string& error);
Bytes writeSignatureList(const SignatureList& list);

struct Reference {
  std::string fileRef, checkValue;
};
struct StampAnnot {
  std::string id, pageRef, boundary;
};
struct Signature {
  std::string providerName, company, version;
  std::string signatureMethod, signatureDateTime;
  std::string checkMethod;
  std::vector<Reference> references;
  std::vector<StampAnnot> stamps;
  std::string sealLoc;
  std::string signedValueLoc;
};
bool readSignature(const Bytes& xml, Signature& out, std::string& error);
Bytes writeSignature(const Signature& sig);

// A small one-page document with the given text, for trying things out.
struct SampleFile {
  std::string name;
  Bytes data;
};
// The sample's font, as its PublicRes names it, and its size in millimetres.
constexpr char kSampleFont[] = "宋体";
constexpr double kSampleFontSize = 5;
// How far a character advances the pen in the sample's font, in millimetres.
using SampleAdvance = std::function<double(uint32_t ch)>;
// The text is laid out in lines (at its line breaks, and between words or
// CJK characters at the right margin), each glyph placed by DeltaX as
// `advance` gives it, in the font of the document's PublicRes.
std::vector<SampleFile> sampleDocument(const std::string& title, const std::string& text,
                                       const SampleAdvance& advance);
// The page of the sample document alone; `maxId` is the last object ID it used.
Bytes samplePage(const std::string& text, const SampleAdvance& advance, int& maxId);
}  // namespace ofd
