// A small DER walker for the reader's own checks: elements are looked at in
// place, so that what was signed is taken octet for octet as it is stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bytes.h"

namespace der {

struct Element {
  int cls = 0;  // V_ASN1_UNIVERSAL, V_ASN1_CONTEXT_SPECIFIC, ...
  int tag = 0;
  bool constructed = false;
  const unsigned char* start = nullptr;    // tag octet
  const unsigned char* content = nullptr;  // first content octet
  size_t length = 0;                       // content length
  size_t total() const { return static_cast<size_t>(content - start) + length; }
  Bytes whole() const { return Bytes(start, start + total()); }
  Bytes value() const { return Bytes(content, content + length); }
  std::string text() const { return std::string(content, content + length); }
  bool is(int universalTag) const { return cls == 0 && tag == universalTag; }
  bool isContext(int n) const { return cls == 0x80 && tag == n; }
};

// The elements that fill [p, p+len) exactly, definite lengths only.
bool children(const unsigned char* p, size_t len, std::vector<Element>& out);
inline bool children(const Element& e, std::vector<Element>& out) { return children(e.content, e.length, out); }
// The first element of the octets; what follows it is left alone.
bool first(const Bytes& b, Element& out);

// BER made definite: indefinite lengths replaced by definite ones and
// constructed OCTET STRINGs joined, everything else (order included) kept.
// False when the octets are not BER, or nest too deeply. Only the first
// element is taken; `used` (when given) says how many octets it took.
bool definite(const Bytes& ber, Bytes& out, size_t* used = nullptr);

// Universal tags, in order, all present.
bool shaped(const std::vector<Element>& els, std::initializer_list<int> tags);

// A BIT STRING's value octets as stored, whatever its count of unused bits
// (producers write counts that do not fit their octets). False when empty.
bool bits(const Element& e, Bytes& out);
// Dotted text of an OBJECT IDENTIFIER element; empty when it is not one.
std::string oid(const Element& e);
// An INTEGER element's value, when it fits.
bool integer(const Element& e, long& out);

}  // namespace der
