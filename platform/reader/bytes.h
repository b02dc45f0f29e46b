// Octets as the reader holds them: files, DER values, plug-in outputs.
#pragma once

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Bytes as text and back (outputs that are texts in the plug-in's UTF-8).
inline std::string toText(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
