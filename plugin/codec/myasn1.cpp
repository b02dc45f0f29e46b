/*
 * Describes two families of electronic seals and signatures, the second being GB/T 38540 (V4), as
 * OpenSSL ASN.1 templates, from which the IMPLEMENT macros generate the new, free, d2i and i2d
 * functions. The V4 certList is held undecoded, so helpers decode it on demand, a callback rejects
 * a property whose list has neither form, and two setters store an encoded list. Other helpers
 * fill strings, times and bit strings so that they are written as given. The last group works on
 * raw DER instead: readTlv reads one header, and elementSpan and storedBits use it to return
 * pointers into the caller's buffer.
 */
#include "myasn1.h"

#include <openssl/err.h>

// Every element is plain and universally tagged. OpenSSL's template decoder
// rejects a SEQUENCE whose content holds more than the listed elements
// (length mismatch) and any element whose tag differs from the listed type.

// critical as an optional plain BOOLEAN rather than DEFAULT FALSE: OpenSSL
// would drop an explicit FALSE on writing, changing signed octets.
ASN1_SEQUENCE(MYSES_ExtData) = {
    ASN1_SIMPLE(MYSES_ExtData, extnID, ASN1_OBJECT),
    ASN1_OPT(MYSES_ExtData, critical, ASN1_BOOLEAN),
    ASN1_SIMPLE(MYSES_ExtData, extnValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(MYSES_ExtData)

ASN1_SEQUENCE(MYSES_Head) = {
    ASN1_SIMPLE(MYSES_Head, iid, ASN1_IA5STRING),
    ASN1_SIMPLE(MYSES_Head, version, ASN1_INTEGER),
    ASN1_SIMPLE(MYSES_Head, vid, ASN1_IA5STRING),
} ASN1_SEQUENCE_END(MYSES_Head)

ASN1_SEQUENCE(MYSES_ESPropertyInfo) = {
    ASN1_SIMPLE(MYSES_ESPropertyInfo, type, ASN1_INTEGER),
    ASN1_SIMPLE(MYSES_ESPropertyInfo, name, ASN1_UTF8STRING),
    ASN1_SEQUENCE_OF(MYSES_ESPropertyInfo, certList, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYSES_ESPropertyInfo, createTime, ASN1_UTCTIME),
    ASN1_SIMPLE(MYSES_ESPropertyInfo, validStart, ASN1_UTCTIME),
    ASN1_SIMPLE(MYSES_ESPropertyInfo, validEnd, ASN1_UTCTIME),
} ASN1_SEQUENCE_END(MYSES_ESPropertyInfo)

ASN1_SEQUENCE(MYSES_ESPictureInfo) = {
    ASN1_SIMPLE(MYSES_ESPictureInfo, type, ASN1_IA5STRING),
    ASN1_SIMPLE(MYSES_ESPictureInfo, data, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYSES_ESPictureInfo, width, ASN1_INTEGER),
    ASN1_SIMPLE(MYSES_ESPictureInfo, height, ASN1_INTEGER),
} ASN1_SEQUENCE_END(MYSES_ESPictureInfo)

ASN1_SEQUENCE(MYSES_SealInfo) = {
    ASN1_SIMPLE(MYSES_SealInfo, header, MYSES_Head),
    ASN1_SIMPLE(MYSES_SealInfo, esID, ASN1_IA5STRING),
    ASN1_SIMPLE(MYSES_SealInfo, property, MYSES_ESPropertyInfo),
    ASN1_SIMPLE(MYSES_SealInfo, picture, MYSES_ESPictureInfo),
    ASN1_SEQUENCE_OF_OPT(MYSES_SealInfo, extDatas, MYSES_ExtData),
} ASN1_SEQUENCE_END(MYSES_SealInfo)

ASN1_SEQUENCE(MYSES_SignInfo) = {
    ASN1_SIMPLE(MYSES_SignInfo, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYSES_SignInfo, signatureAlgorithm, ASN1_OBJECT),
    ASN1_SIMPLE(MYSES_SignInfo, signData, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(MYSES_SignInfo)

ASN1_SEQUENCE(MYSESeal) = {
    ASN1_SIMPLE(MYSESeal, esealInfo, MYSES_SealInfo),
    ASN1_SIMPLE(MYSESeal, signInfo, MYSES_SignInfo),
} ASN1_SEQUENCE_END(MYSESeal)

ASN1_SEQUENCE(MYTBS_Sign) = {
    ASN1_SIMPLE(MYTBS_Sign, version, ASN1_INTEGER),
    ASN1_SIMPLE(MYTBS_Sign, eseal, MYSESeal),
    ASN1_SIMPLE(MYTBS_Sign, timeInfo, ASN1_BIT_STRING),
    ASN1_SIMPLE(MYTBS_Sign, dataHash, ASN1_BIT_STRING),
    ASN1_SIMPLE(MYTBS_Sign, propertyInfo, ASN1_IA5STRING),
    ASN1_SIMPLE(MYTBS_Sign, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYTBS_Sign, signatureAlgorithm, ASN1_OBJECT),
} ASN1_SEQUENCE_END(MYTBS_Sign)

ASN1_SEQUENCE(MYSES_Signature) = {
    ASN1_SIMPLE(MYSES_Signature, toSign, MYTBS_Sign),
    ASN1_SIMPLE(MYSES_Signature, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(MYSES_Signature)

// ---- GB/T 38540 (V4) ----

ASN1_SEQUENCE(MYSES_CertDigestObjV4) = {
    ASN1_SIMPLE(MYSES_CertDigestObjV4, type, ASN1_PRINTABLESTRING),
    ASN1_SIMPLE(MYSES_CertDigestObjV4, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(MYSES_CertDigestObjV4)

ASN1_ITEM_TEMPLATE(MYSES_CertInfoListV4) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, certs, ASN1_OCTET_STRING)
ASN1_ITEM_TEMPLATE_END(MYSES_CertInfoListV4)

ASN1_ITEM_TEMPLATE(MYSES_CertDigestListV4) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, certDigestList, MYSES_CertDigestObjV4)
ASN1_ITEM_TEMPLATE_END(MYSES_CertDigestListV4)

namespace {
// The whole encoding of certList when it is a SEQUENCE, else null.
bool certListDer(const MYSES_ESPropertyInfoV4* prop, const unsigned char** der, long* len) {
  // value is a union, so the type has to be checked before value.sequence is read. OpenSSL keeps a
  // SEQUENCE held as ANY with its tag and length octets, so even an empty list has two octets (30
  // 00) and a length of 0 means that nothing is stored. The pointer handed out still belongs to
  // prop.
  if (prop == nullptr || prop->certList == nullptr || prop->certList->type != V_ASN1_SEQUENCE) return false;
  const ASN1_STRING* seq = prop->certList->value.sequence;
  if (seq == nullptr || seq->data == nullptr || seq->length <= 0) return false;
  *der = seq->data;
  *len = seq->length;
  return true;
}

// Decodes certList as one form: it must take every octet of the SEQUENCE.
template <typename T>
T* decodeCertList(const MYSES_ESPropertyInfoV4* prop, T* (*d2i)(T**, const unsigned char**, long),
                  void (*release)(T*)) {
  const unsigned char* der = nullptr;
  long len = 0;
  if (!certListDer(prop, &der, &len)) return nullptr;
  // A failed attempt is normal here, since v4CertListForm tries one form after the other, and a
  // failing d2i puts entries on OpenSSL's error queue. The mark therefore has to stand before the
  // decoding starts.
  OpenSslErrorMark mark;
  // d2i advances the pointer it is given, so it gets a copy and der stays put for the length
  // check.
  const unsigned char* p = der;
  T* list = d2i(nullptr, &p, len);
  // d2i is content with one complete element and ignores what follows it. With len 10 and an
  // element of 8 octets, p stops at der + 8 and the list is refused.
  if (list != nullptr && p != der + len) {
    release(list);
    list = nullptr;
  }
  return list;
}

// Refuses, at decoding, a property whose certList is neither form.
int propertyV4Callback(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
  // OpenSSL also calls this while creating, freeing and encoding. Those stages must get 1: a new
  // property has no list yet, and 0 would make its creation fail. Encoding is therefore not
  // checked here.
  if (operation != ASN1_OP_D2I_POST) return 1;
  return myasn1::v4CertListForm(reinterpret_cast<const MYSES_ESPropertyInfoV4*>(*pval)) != 0 ? 1 : 0;
}
}  // namespace

// certList is ANY because both forms are a SEQUENCE on the outside, so the outer tag cannot tell
// them apart. ASN1_TIME accepts UTCTime as well as GeneralizedTime.
ASN1_SEQUENCE_cb(MYSES_ESPropertyInfoV4, propertyV4Callback) = {
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, type, ASN1_INTEGER),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, name, ASN1_UTF8STRING),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, certListType, ASN1_INTEGER),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, certList, ASN1_ANY),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, createDate, ASN1_TIME),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, validStart, ASN1_TIME),
    ASN1_SIMPLE(MYSES_ESPropertyInfoV4, validEnd, ASN1_TIME),
} ASN1_SEQUENCE_END_cb(MYSES_ESPropertyInfoV4, MYSES_ESPropertyInfoV4)

ASN1_SEQUENCE(MYSES_SealInfoV4) = {
    ASN1_SIMPLE(MYSES_SealInfoV4, header, MYSES_Head),
    ASN1_SIMPLE(MYSES_SealInfoV4, esID, ASN1_IA5STRING),
    ASN1_SIMPLE(MYSES_SealInfoV4, property, MYSES_ESPropertyInfoV4),
    ASN1_SIMPLE(MYSES_SealInfoV4, picture, MYSES_ESPictureInfo),
    ASN1_SEQUENCE_OF_OPT(MYSES_SealInfoV4, extDatas, MYSES_ExtData),
} ASN1_SEQUENCE_END(MYSES_SealInfoV4)

ASN1_SEQUENCE(MYSESealV4) = {
    ASN1_SIMPLE(MYSESealV4, eSealInfo, MYSES_SealInfoV4),
    ASN1_SIMPLE(MYSESealV4, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYSESealV4, signAlgID, ASN1_OBJECT),
    ASN1_SIMPLE(MYSESealV4, signedValue, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(MYSESealV4)

ASN1_SEQUENCE(MYTBS_SignV4) = {
    ASN1_SIMPLE(MYTBS_SignV4, version, ASN1_INTEGER),
    ASN1_SIMPLE(MYTBS_SignV4, eseal, MYSESealV4),
    ASN1_SIMPLE(MYTBS_SignV4, timeInfo, ASN1_TIME),
    ASN1_SIMPLE(MYTBS_SignV4, dataHash, ASN1_BIT_STRING),
    ASN1_SIMPLE(MYTBS_SignV4, propertyInfo, ASN1_IA5STRING),
    ASN1_EXP_SEQUENCE_OF_OPT(MYTBS_SignV4, extDatas, MYSES_ExtData, 0),
} ASN1_SEQUENCE_END(MYTBS_SignV4)

ASN1_SEQUENCE(MYSES_SignatureV4) = {
    ASN1_SIMPLE(MYSES_SignatureV4, toSign, MYTBS_SignV4),
    ASN1_SIMPLE(MYSES_SignatureV4, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(MYSES_SignatureV4, signatureAlgID, ASN1_OBJECT),
    ASN1_SIMPLE(MYSES_SignatureV4, signature, ASN1_BIT_STRING),
    ASN1_EXP_OPT(MYSES_SignatureV4, timeStamp, ASN1_BIT_STRING, 0),
} ASN1_SEQUENCE_END(MYSES_SignatureV4)

IMPLEMENT_ASN1_FUNCTIONS(MYSES_ExtData)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_Head)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_ESPropertyInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_ESPictureInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SealInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SignInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSESeal)
IMPLEMENT_ASN1_FUNCTIONS(MYTBS_Sign)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_Signature)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_CertDigestObjV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_CertInfoListV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_CertDigestListV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_ESPropertyInfoV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SealInfoV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSESealV4)
IMPLEMENT_ASN1_FUNCTIONS(MYTBS_SignV4)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SignatureV4)

MYSES_CertInfoListV4* myasn1::v4Certs(const MYSES_ESPropertyInfoV4* prop) {
  // The result is a separate decoded copy that the caller frees; changing it does not change prop.
  // An empty list gives an empty stack, not null.
  return decodeCertList<MYSES_CertInfoListV4>(prop, d2i_MYSES_CertInfoListV4, MYSES_CertInfoListV4_free);
}

MYSES_CertDigestListV4* myasn1::v4CertDigests(const MYSES_ESPropertyInfoV4* prop) {
  return decodeCertList<MYSES_CertDigestListV4>(prop, d2i_MYSES_CertDigestListV4, MYSES_CertDigestListV4_free);
}

// Judges by the contents alone, without looking at certListType. A list with entries fits at most
// one form, as its entries are either OCTET STRINGs or SEQUENCEs. The empty list 30 00 fits both
// and yields 1 because certs are tried first, so the order matters.
int myasn1::v4CertListForm(const MYSES_ESPropertyInfoV4* prop) {
  if (MYSES_CertInfoListV4Ptr certs{myasn1::v4Certs(prop)}) return 1;
  if (MYSES_CertDigestListV4Ptr digests{myasn1::v4CertDigests(prop)}) return 2;
  return 0;
}

namespace {
// OPENSSL_free is a macro and cannot be a template argument, hence this function.
void freeOctets(unsigned char* p) { OPENSSL_free(p); }

template <typename T>
bool setCertList(MYSES_ESPropertyInfoV4* prop, const T* list, int (*i2d)(const T*, unsigned char**)) {
  // Everything that can fail comes before ASN1_TYPE_set, so when this returns false prop still has
  // the list it had before.
  if (prop == nullptr || list == nullptr) return false;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself; owned releases it on return, after
  // setString has copied it. An empty list still encodes to two octets, so a length of 0 or less
  // is an error.
  const int len = i2d(list, &der);
  if (len <= 0) return false;
  OpenSslPtr<unsigned char, freeOctets> owned(der);
  // seq belongs to this function until ASN1_TYPE_set takes it, so each failure path before that
  // has to free it.
  ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  if (seq == nullptr || !myasn1::setString(seq, der, len)) {
    ASN1_STRING_free(seq);
    return false;
  }
  if (prop->certList == nullptr) prop->certList = ASN1_TYPE_new();
  if (prop->certList == nullptr) {
    ASN1_STRING_free(seq);
    return false;
  }
  // Frees the previous value and takes over seq without copying; freeing seq after this would be a
  // double free.
  ASN1_TYPE_set(prop->certList, V_ASN1_SEQUENCE, seq);
  return true;
}
}  // namespace

// The list is encoded into prop, so the caller keeps ownership of certs. Neither setter touches
// certListType.
bool myasn1::v4SetCerts(MYSES_ESPropertyInfoV4* prop, const MYSES_CertInfoListV4* certs) {
  return setCertList<MYSES_CertInfoListV4>(prop, certs, i2d_MYSES_CertInfoListV4);
}

bool myasn1::v4SetCertDigests(MYSES_ESPropertyInfoV4* prop, const MYSES_CertDigestListV4* digests) {
  return setCertList<MYSES_CertDigestListV4>(prop, digests, i2d_MYSES_CertDigestListV4);
}

// The text is stored without a format check, so utc must match it: true for 250101000000Z, false
// for 20250101000000Z. The type set here decides which tag is written.
bool myasn1::setTime(ASN1_TIME* time, const unsigned char* text, int len, bool utc) {
  if (!myasn1::setString(time, text, len)) return false;
  time->type = utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  return true;
}


// A negative length must be refused here, because ASN1_STRING_set would take -1 as a request to
// measure the data with strlen.
bool myasn1::setString(ASN1_STRING* str, const unsigned char* data, int len) {
  if (str == nullptr || len < 0 || (len > 0 && data == nullptr)) return false;
  // ASN1_STRING_set with a null pointer would only reserve room; give it a
  // valid pointer even for the empty value.
  static const unsigned char kEmpty[1] = {0};
  return ASN1_STRING_set(str, len > 0 ? data : kEmpty, len) == 1;
}

bool myasn1::setBits(ASN1_BIT_STRING* bits, const unsigned char* data, int len) {
  if (!myasn1::setString(bits, data, len)) return false;
  // BITS_LEFT with a count of 0: written exactly as held.
  bits->flags &= ~0x07L;
  // Without this flag OpenSSL trims on writing: a 32-octet hash ending in 00 would come out as 31
  // octets, and a value ending in 50 would get a count of 4.
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return true;
}

int myasn1::bitsLeft(const ASN1_BIT_STRING* bits) {
  if (bits == nullptr) return -1;
  if (bits->length <= 0) return 0;
  // Set by setBits, and by OpenSSL when it decodes a BIT STRING, with the count in the low three
  // bits.
  if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) return static_cast<int>(bits->flags & 0x07);
  // What OpenSSL computes when no count was set: trailing zero octets go and
  // the count is the number of trailing zero bits of the last kept octet.
  int n = bits->length;
  while (n > 0 && bits->data[n - 1] == 0) --n;
  // Also protects the loop below, which would never end on a zero octet.
  if (n == 0) return 0;
  unsigned char last = bits->data[n - 1];
  int count = 0;
  // For A3 50 00 the last kept octet is 50 (0101 0000): four shifts bring it to 05, so the count
  // is 4. The highest possible result is 7, for 80.
  while ((last & 1) == 0) {
    last >>= 1;
    ++count;
  }
  return count;
}

namespace myasn1 {
// Reads only the header of the element at p and does not look into its content. On failure *out is
// left untouched.
bool readTlv(const unsigned char* p, long n, Tlv* out, bool indefiniteOk) {
  if (p == nullptr || n <= 0 || out == nullptr) return false;
  const unsigned char* q = p;
  long length = 0;
  int tag = 0, cls = 0, r = 0;
  {
    OpenSslErrorMark mark;
    r = ASN1_get_object(&q, &length, &tag, &cls, n);
  }
  // 0x80: error or length past the end; 0x01: indefinite length.
  if ((r & 0x80) != 0 || ((r & 0x01) != 0 && !indefiniteOk)) return false;
  Tlv t;
  t.tag = tag;
  t.cls = cls;
  t.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  t.indefinite = (r & 0x01) != 0;
  t.header = static_cast<long>(q - p);
  // An indefinite length leaves the extent unknown, so content is 0 and header + content covers
  // the header alone. For 04 03 AA BB CC the header is 2 and the content 3.
  t.content = t.indefinite ? 0 : length;
  if (t.header + t.content > n) return false;
  *out = t;
  return true;
}

// Each number in path picks a child by position, from 0, one level further down: {0, 2} is the
// third child of the first child, and an empty path is the outer element. Positions count the
// elements present, so an omitted optional one shifts those after it. The span includes tag and
// length and points into der, which must outlive it.
bool elementSpan(const unsigned char* der, long len, std::initializer_list<int> path, const unsigned char** start,
                 long* spanLen) {
  if (der == nullptr || len <= 0 || start == nullptr || spanLen == nullptr) return false;
  Tlv t;
  if (!readTlv(der, len, &t)) return false;
  const unsigned char* at = der;
  for (int index : path) {
    // Only a plain SEQUENCE can be entered. An element tagged [0] can be selected as the last step
    // but not stepped into.
    if (!t.constructed || t.tag != V_ASN1_SEQUENCE || t.cls != V_ASN1_UNIVERSAL || index < 0) return false;
    const unsigned char* child = at + t.header;
    const unsigned char* end = child + t.content;
    for (int i = 0;; ++i) {
      if (child >= end) return false;
      // The limit is the end of the parent's content, so a child that claims to reach beyond its
      // parent is refused. From here t describes child, no longer the parent.
      if (!readTlv(child, static_cast<long>(end - child), &t)) return false;
      if (i == index) break;
      child += t.header + t.content;
    }
    at = child;
  }
  *start = at;
  *spanLen = t.header + t.content;
  return true;
}

bool storedBits(const unsigned char* der, long len, std::initializer_list<int> path, const unsigned char** value,
                long* valueLen) {
  const unsigned char* at = nullptr;
  long n = 0;
  if (value == nullptr || valueLen == nullptr || !elementSpan(der, len, path, &at, &n)) return false;
  Tlv t;
  if (!readTlv(at, n, &t)) return false;
  // The content must hold at least the count octet, which is tested before that octet is read. For
  // 03 03 00 A1 B2 the value starts at offset 3 and is 2 octets long; 03 01 00 gives an empty
  // value and succeeds. The count itself is not returned.
  if (t.tag != V_ASN1_BIT_STRING || t.cls != V_ASN1_UNIVERSAL || t.constructed || t.content < 1 || at[t.header] > 7)
    return false;
  *value = at + t.header + 1;
  *valueLen = t.content - 1;
  return true;
}
}  // namespace myasn1
