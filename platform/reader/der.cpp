/*
 * Reads ASN.1 octets with OpenSSL's ASN1_get_object and hands them out as Element views, which
 * point into the caller's buffer, so that buffer must outlive them. children and first only split
 * octets and refuse indefinite lengths. Values with such lengths go through definite first, which
 * builds new octets by the mutual recursion of rewrite and rewriteAll. The remaining functions
 * judge or decode elements already split.
 */
#include "der.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "osslptr.h"

namespace der {

// Zero octets give true and an empty list. On false, out still holds the elements read before the
// bad one.
bool children(const unsigned char* p, size_t len, std::vector<Element>& out) {
  out.clear();
  const unsigned char* end = p + len;
  while (p < end) {
    Element e;
    e.start = p;
    long l = 0;
    int tag = 0, cls = 0;
    const unsigned char* q = p;
    const int r = ASN1_get_object(&q, &l, &tag, &cls, end - p);
    // 0x80: error; 0x21: indefinite length, which DER has not.
    if ((r & 0x80) != 0 || r == 0x21 || l < 0 || l > end - q) return false;
    e.cls = cls;
    e.tag = tag;
    e.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    e.content = q;
    e.length = static_cast<size_t>(l);
    out.push_back(e);
    p = q + l;
  }
  return p == end;
}

// Callers that must refuse trailing octets compare total() with the size of the buffer.
bool first(const Bytes& b, Element& out) {
  if (b.empty()) return false;
  const unsigned char* q = b.data();
  long l = 0;
  int tag = 0, cls = 0;
  const int r = ASN1_get_object(&q, &l, &tag, &cls, static_cast<long>(b.size()));
  if ((r & 0x80) != 0 || r == 0x21 || l < 0 || l > b.data() + b.size() - q) return false;
  out.cls = cls;
  out.tag = tag;
  out.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  out.start = b.data();
  out.content = q;
  out.length = static_cast<size_t>(l);
  return true;
}

namespace {
// Bounds the recursion, so hostile nesting ends in false instead of exhausting the stack.
constexpr int kMaxDepth = 64;

// One element from p (at most to end) rewritten into out; p moves past it.
bool rewrite(const unsigned char*& p, const unsigned char* end, Bytes& out, int depth, bool joinOctets);

// The elements up to the end of contents (indefinite) or to `end`.
bool rewriteAll(const unsigned char*& p, const unsigned char* end, bool indefinite, Bytes& out, int depth,
                bool joinOctets) {
  while (true) {
    if (indefinite && end - p >= 2 && p[0] == 0 && p[1] == 0) {
      p += 2;
      return true;
    }
    // Running out of octets is the normal end of a definite element, but means a missing 00 00 for
    // an indefinite one.
    if (p >= end) return !indefinite;
    if (!rewrite(p, end, out, depth, joinOctets)) return false;
  }
}

bool rewrite(const unsigned char*& p, const unsigned char* end, Bytes& out, int depth, bool joinOctets) {
  if (depth > kMaxDepth) return false;
  long l = 0;
  int tag = 0, cls = 0;
  const unsigned char* q = p;
  const int r = ASN1_get_object(&q, &l, &tag, &cls, end - p);
  if ((r & 0x80) != 0) return false;
  const bool constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  const bool indefinite = r == 0x21;
  if (indefinite && !constructed) return false;
  // An indefinite element has no length of its own, so its children may run up to the parent's end
  // and the 00 00 stops them.
  const unsigned char* contentEnd = indefinite ? end : q + l;
  if (!indefinite && (l < 0 || l > end - q)) return false;
  Bytes content;
  if (constructed) {
    // A constructed OCTET STRING is its pieces' octets, joined.
    const bool join = cls == V_ASN1_UNIVERSAL && tag == V_ASN1_OCTET_STRING;
    if (!rewriteAll(q, contentEnd, indefinite, content, depth + 1, join)) return false;
    if (!indefinite && q != contentEnd) return false;
    if (join || joinOctets) {
      // Only the outermost string writes a header; a nested one passes its bare octets up. So 24
      // 80 04 02 01 02 04 01 03 00 00 becomes 04 03 01 02 03.
      if (!joinOctets) {
        const int n = ASN1_object_size(0, static_cast<int>(content.size()), V_ASN1_OCTET_STRING);
        Bytes head(static_cast<size_t>(n));
        unsigned char* w = head.data();
        ASN1_put_object(&w, 0, static_cast<int>(content.size()), V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
        out.insert(out.end(), head.data(), w);
      }
      out.insert(out.end(), content.begin(), content.end());
      p = q;
      return true;
    }
  } else {
    content.assign(q, q + l);
    q += l;
    if (joinOctets) {  // a piece of a constructed OCTET STRING: its octets only
      if (cls != V_ASN1_UNIVERSAL || tag != V_ASN1_OCTET_STRING) return false;
      out.insert(out.end(), content.begin(), content.end());
      p = q;
      return true;
    }
  }
  // The length is taken from the rewritten content, since children may have shrunk: 30 80 02 01 05
  // 00 00 becomes 30 03 02 01 05. ASN1_object_size counts header and content together, so only the
  // part up to w is copied.
  const int n = ASN1_object_size(constructed ? 1 : 0, static_cast<int>(content.size()), tag);
  if (n <= 0) return false;
  Bytes head(static_cast<size_t>(n));
  unsigned char* w = head.data();
  ASN1_put_object(&w, constructed ? 1 : 0, static_cast<int>(content.size()), tag, cls);
  out.insert(out.end(), head.data(), w);
  out.insert(out.end(), content.begin(), content.end());
  p = q;
  return true;
}
}  // namespace

// used counts stored octets, end marker included, not the octets written: 7 for a value that
// shrinks to 5. On failure out is empty and used is untouched.
bool definite(const Bytes& ber, Bytes& out, size_t* used) {
  out.clear();
  if (ber.empty()) return false;
  const unsigned char* p = ber.data();
  if (!rewrite(p, ber.data() + ber.size(), out, 0, false)) return false;
  if (used != nullptr) *used = static_cast<size_t>(p - ber.data());
  return true;
}

// Checks a prefix only; callers that need an exact count test size() themselves. SEQUENCE and SET
// must be constructed, other tags primitive.
bool shaped(const std::vector<Element>& els, std::initializer_list<int> tags) {
  if (els.size() < tags.size()) return false;
  size_t i = 0;
  for (int t : tags) {
    const Element& e = els[i++];
    if (!e.is(t)) return false;
    if ((t == V_ASN1_SEQUENCE || t == V_ASN1_SET) != e.constructed) return false;
  }
  return true;
}

// The first content octet is the unused-bit count and is dropped; the last octet is not masked.
bool bits(const Element& e, Bytes& out) {
  if (!e.is(V_ASN1_BIT_STRING) || e.constructed || e.length < 1 || e.content[0] > 7) return false;
  out.assign(e.content + 1, e.content + e.length);
  return true;
}

std::string oid(const Element& e) {
  if (!e.is(V_ASN1_OBJECT)) return "";
  const unsigned char* p = e.start;
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(e.total())));
  if (!obj) return "";
  char buf[100] = {};
  OBJ_obj2txt(buf, sizeof buf, obj.get(), 1);
  return buf;
}

bool integer(const Element& e, long& out) {
  if (!e.is(V_ASN1_INTEGER) || e.length < 1 || e.length > 8) return false;
  // Starting from -1 extends the sign: FE gives -2, while 00 80 starts from 0 and gives 128. The
  // shift is done unsigned because left-shifting a negative value was undefined before C++20.
  long v = (e.content[0] & 0x80) != 0 ? -1 : 0;
  for (size_t i = 0; i < e.length; ++i) v = static_cast<long>(static_cast<unsigned long>(v) << 8) | e.content[i];
  out = v;
  return true;
}

}  // namespace der
