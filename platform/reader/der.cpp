#include "der.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "osslptr.h"

namespace der {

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
  long v = (e.content[0] & 0x80) != 0 ? -1 : 0;
  for (size_t i = 0; i < e.length; ++i) v = static_cast<long>(static_cast<unsigned long>(v) << 8) | e.content[i];
  out = v;
  return true;
}

}  // namespace der
