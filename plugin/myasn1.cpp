#include "myasn1.h"

#include <climits>

// Every element is plain and universally tagged. OpenSSL's template decoder
// rejects a SEQUENCE whose content holds more than the listed elements
// (length mismatch) and any element whose tag differs from the listed type.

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

IMPLEMENT_ASN1_FUNCTIONS(MYSES_Head)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_ESPropertyInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_ESPictureInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SealInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_SignInfo)
IMPLEMENT_ASN1_FUNCTIONS(MYSESeal)
IMPLEMENT_ASN1_FUNCTIONS(MYTBS_Sign)
IMPLEMENT_ASN1_FUNCTIONS(MYSES_Signature)

bool myasn1_set_string(ASN1_STRING* str, const unsigned char* data, int len) {
  if (str == nullptr || len < 0 || (len > 0 && data == nullptr)) return false;
  // ASN1_STRING_set with a null pointer would only reserve room; give it a
  // valid pointer even for the empty value.
  static const unsigned char kEmpty[1] = {0};
  return ASN1_STRING_set(str, len > 0 ? data : kEmpty, len) == 1;
}

// Without the flag, OpenSSL drops trailing zero octets on writing and derives the unused bit count
// itself: 12 34 00 would become 03 03 02 12 34. With the flag and a count of 0 it is written as 03
// 04 00 12 34 00, so a digest or signature ending in zeros keeps its full length.
bool myasn1_set_bits(ASN1_BIT_STRING* bits, const unsigned char* data, int len) {
  if (!myasn1_set_string(bits, data, len)) return false;
  // BITS_LEFT with a count of 0: written exactly as held.
  bits->flags &= ~0x07L;
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return true;
}

// Gives the count of unused bits that an encoding would carry: -1 for null, 0 for an empty value.
int myasn1_bits_left(const ASN1_BIT_STRING* bits) {
  if (bits == nullptr) return -1;
  if (bits->length <= 0) return 0;
  // Decoding sets this flag along with the count it read, as does myasn1_set_bits; only values
  // filled in another way reach the computation below.
  if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) return static_cast<int>(bits->flags & 0x07);
  // What OpenSSL computes when no count was set: trailing zero octets go and
  // the count is the number of trailing zero bits of the last kept octet.
  int n = bits->length;
  while (n > 0 && bits->data[n - 1] == 0) --n;
  // Nothing but zero octets is left, and the loop below would never end on a zero octet.
  if (n == 0) return 0;
  unsigned char last = bits->data[n - 1];
  int count = 0;
  // A8 00 first loses its zero octet; A8 is 1010 1000 in binary, so three shifts reach a set bit
  // and the count is 3.
  while ((last & 1) == 0) {
    last >>= 1;
    ++count;
  }
  return count;
}
