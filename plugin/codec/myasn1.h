// The electronic seal and electronic signature records and their DER codec.
//
// Each record is an OpenSSL ASN.1 item template (myasn1.cpp) with the usual
// d2i_/i2d_/_new/_free operations. Every element carries its universal tag
// unless noted; decoding accepts exactly the listed elements, nothing more.
//
// Two layouts: the GM/T 0031 one (MYSESeal, MYSES_Signature, version 1 in
// the standards' counting) and the GB/T 38540 one (the ...V4 records). Real
// V1 seals say version 4 too, so the two are told apart by their structure:
// a V1 seal has two elements, a V4 seal four; a V1 signature two, a V4
// signature four or five. Which layout a value has is decided by the rooms of
// the signed values (plugin/kinds), not here.
//
// Besides the templates: the setters that keep stored octets as given, the
// V4 certList forms, one two-call encoder, and the DER span reader (where an
// element lies in the octets as stored), the plug-in's only DER walker.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "osslptr.h"

// OpenSSL has no stack type for OCTET STRINGs; certList needs one.
#ifndef SEAL_STACK_OF_ASN1_OCTET_STRING
#define SEAL_STACK_OF_ASN1_OCTET_STRING
DEFINE_STACK_OF(ASN1_OCTET_STRING)
#endif

// ExtData ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }.
// `critical` is -1 when absent, otherwise the octet as written (0 for an
// explicit FALSE), so both forms are written back as they came.
struct MYSES_ExtData {
  ASN1_OBJECT* extnID;
  ASN1_BOOLEAN critical;
  ASN1_OCTET_STRING* extnValue;
};
DEFINE_STACK_OF(MYSES_ExtData)

struct MYSES_Head {
  ASN1_IA5STRING* iid;
  ASN1_INTEGER* version;
  ASN1_IA5STRING* vid;
};

struct MYSES_ESPropertyInfo {
  ASN1_INTEGER* type;
  ASN1_UTF8STRING* name;
  STACK_OF(ASN1_OCTET_STRING) * certList;
  ASN1_UTCTIME* createTime;
  ASN1_UTCTIME* validStart;
  ASN1_UTCTIME* validEnd;
};

struct MYSES_ESPictureInfo {
  ASN1_IA5STRING* type;
  ASN1_OCTET_STRING* data;
  ASN1_INTEGER* width;
  ASN1_INTEGER* height;
};

struct MYSES_SealInfo {
  MYSES_Head* header;
  ASN1_IA5STRING* esID;
  MYSES_ESPropertyInfo* property;
  MYSES_ESPictureInfo* picture;
  STACK_OF(MYSES_ExtData) * extDatas;  // optional: null when absent
};

struct MYSES_SignInfo {
  ASN1_OCTET_STRING* cert;
  ASN1_OBJECT* signatureAlgorithm;
  ASN1_BIT_STRING* signData;
};

struct MYSESeal {
  MYSES_SealInfo* esealInfo;
  MYSES_SignInfo* signInfo;
};

struct MYTBS_Sign {
  ASN1_INTEGER* version;
  MYSESeal* eseal;
  ASN1_BIT_STRING* timeInfo;
  ASN1_BIT_STRING* dataHash;
  ASN1_IA5STRING* propertyInfo;
  ASN1_OCTET_STRING* cert;
  ASN1_OBJECT* signatureAlgorithm;
};

struct MYSES_Signature {
  MYTBS_Sign* toSign;
  ASN1_BIT_STRING* signature;
};

// ---- GB/T 38540 (V4) ----

// CertDigestObj ::= SEQUENCE { type PrintableString, value OCTET STRING }.
struct MYSES_CertDigestObjV4 {
  ASN1_PRINTABLESTRING* type;
  ASN1_OCTET_STRING* value;
};
DEFINE_STACK_OF(MYSES_CertDigestObjV4)

// The two forms of SES_CertList, each a SEQUENCE OF: certs (DER
// certificates) or certDigestList.
typedef STACK_OF(ASN1_OCTET_STRING) MYSES_CertInfoListV4;
typedef STACK_OF(MYSES_CertDigestObjV4) MYSES_CertDigestListV4;

// The two forms of certList share the SEQUENCE tag and differ only in their
// elements, which OpenSSL's CHOICE cannot tell apart. certList is therefore
// kept as the SEQUENCE it came as (written back unchanged); decoding refuses
// a property whose certList is neither form. Read it with
// myasn1::v4CertListForm / v4Certs / v4CertDigests.
// The three dates are GeneralizedTime (UTCTime is taken as well), held as
// written.
struct MYSES_ESPropertyInfoV4 {
  ASN1_INTEGER* type;
  ASN1_UTF8STRING* name;
  ASN1_INTEGER* certListType;
  ASN1_TYPE* certList;
  ASN1_TIME* createDate;
  ASN1_TIME* validStart;
  ASN1_TIME* validEnd;
};

struct MYSES_SealInfoV4 {
  MYSES_Head* header;
  ASN1_IA5STRING* esID;
  MYSES_ESPropertyInfoV4* property;
  MYSES_ESPictureInfo* picture;
  STACK_OF(MYSES_ExtData) * extDatas;  // optional: null when absent
};

// The maker signs the DER of eSealInfo as stored.
struct MYSESealV4 {
  MYSES_SealInfoV4* eSealInfo;
  ASN1_OCTET_STRING* cert;  // the maker's DER certificate
  ASN1_OBJECT* signAlgID;
  ASN1_BIT_STRING* signedValue;
};

struct MYTBS_SignV4 {
  ASN1_INTEGER* version;
  MYSESealV4* eseal;
  ASN1_TIME* timeInfo;  // GeneralizedTime (UTCTime taken as well), as written
  ASN1_BIT_STRING* dataHash;
  ASN1_IA5STRING* propertyInfo;
  STACK_OF(MYSES_ExtData) * extDatas;  // [0] EXPLICIT, optional: null when absent
};

// The signer signs the DER of toSign as stored.
struct MYSES_SignatureV4 {
  MYTBS_SignV4* toSign;
  ASN1_OCTET_STRING* cert;  // the signer's DER certificate
  ASN1_OBJECT* signatureAlgID;
  ASN1_BIT_STRING* signature;  // DER SEQUENCE { r, s } or 64 octets r||s
  ASN1_BIT_STRING* timeStamp;  // [0] EXPLICIT, optional: null when absent
};

DECLARE_ASN1_FUNCTIONS(MYSES_ExtData)
DECLARE_ASN1_FUNCTIONS(MYSES_Head)
DECLARE_ASN1_FUNCTIONS(MYSES_ESPropertyInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_ESPictureInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_SealInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_SignInfo)
DECLARE_ASN1_FUNCTIONS(MYSESeal)
DECLARE_ASN1_FUNCTIONS(MYTBS_Sign)
DECLARE_ASN1_FUNCTIONS(MYSES_Signature)

DECLARE_ASN1_FUNCTIONS(MYSES_CertDigestObjV4)
DECLARE_ASN1_FUNCTIONS(MYSES_CertInfoListV4)
DECLARE_ASN1_FUNCTIONS(MYSES_CertDigestListV4)
DECLARE_ASN1_FUNCTIONS(MYSES_ESPropertyInfoV4)
DECLARE_ASN1_FUNCTIONS(MYSES_SealInfoV4)
DECLARE_ASN1_FUNCTIONS(MYSESealV4)
DECLARE_ASN1_FUNCTIONS(MYTBS_SignV4)
DECLARE_ASN1_FUNCTIONS(MYSES_SignatureV4)

// Owners of the records.
using MYSESealPtr = OpenSslPtr<MYSESeal, MYSESeal_free>;
using MYTBS_SignPtr = OpenSslPtr<MYTBS_Sign, MYTBS_Sign_free>;
using MYSES_SignaturePtr = OpenSslPtr<MYSES_Signature, MYSES_Signature_free>;
using MYSESealV4Ptr = OpenSslPtr<MYSESealV4, MYSESealV4_free>;
using MYTBS_SignV4Ptr = OpenSslPtr<MYTBS_SignV4, MYTBS_SignV4_free>;
using MYSES_SignatureV4Ptr = OpenSslPtr<MYSES_SignatureV4, MYSES_SignatureV4_free>;
using MYSES_CertInfoListV4Ptr = OpenSslPtr<MYSES_CertInfoListV4, MYSES_CertInfoListV4_free>;
using MYSES_CertDigestListV4Ptr = OpenSslPtr<MYSES_CertDigestListV4, MYSES_CertDigestListV4_free>;

namespace myasn1 {

// Which form a V4 certList holds: 1 certs, 2 certDigestList, 0 neither.
// An empty list counts as certs.
int v4CertListForm(const MYSES_ESPropertyInfoV4* prop);
// The certList decoded as certs or as certDigestList; a new list the caller
// frees, or null when it is not of that form.
MYSES_CertInfoListV4* v4Certs(const MYSES_ESPropertyInfoV4* prop);
MYSES_CertDigestListV4* v4CertDigests(const MYSES_ESPropertyInfoV4* prop);
// Stores the DER of a list as certList. False on a bad argument or no memory.
bool v4SetCerts(MYSES_ESPropertyInfoV4* prop, const MYSES_CertInfoListV4* certs);
bool v4SetCertDigests(MYSES_ESPropertyInfoV4* prop, const MYSES_CertDigestListV4* digests);

// Fills a time element with the text as given, as a GeneralizedTime or, with
// `utc`, a UTCTime. The text is not checked.
bool setTime(ASN1_TIME* time, const unsigned char* text, int len, bool utc);

// Fills a BIT STRING with all `len` octets and a count of 0 unused bits.
// OpenSSL would otherwise drop trailing zero octets and pick its own count,
// which changes signed octets. False on a bad argument or no memory.
bool setBits(ASN1_BIT_STRING* bits, const unsigned char* data, int len);

// Fills any string element (IA5String, UTF8String, OCTET STRING, UTCTime)
// with the given octets as they are.
bool setString(ASN1_STRING* str, const unsigned char* data, int len);

// The unused-bit count a BIT STRING will be written with.
int bitsLeft(const ASN1_BIT_STRING* bits);

// The DER of a record (or any object with an i2d function) into `out`: a
// length call, then the write. False (out emptied) when either fails.
template <typename T>
bool encode(const T* record, int (*i2d)(const T*, unsigned char**), std::vector<unsigned char>& out) {
  out.clear();
  const int n = record != nullptr ? i2d(record, nullptr) : 0;
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), 0);
  unsigned char* w = out.data();
  if (i2d(record, &w) == n) return true;
  out.clear();
  return false;
}

// ---- The DER span reader ----

// One element's header as stored: tag, class, form, and the lengths of its
// header and content. An indefinite length is refused unless `indefiniteOk`
// (its content length is then 0).
struct Tlv {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  bool indefinite = false;
  long header = 0;
  long content = 0;
};
// The header at `p` within `n` octets; false when it is malformed or its
// element runs past `n`. Leaves OpenSSL's error queue as it found it.
bool readTlv(const unsigned char* p, long n, Tlv* out, bool indefiniteOk = false);
// Where element `path` (indexes into nested SEQUENCEs, from the outermost)
// lies in the encoding at `der`: its first octet and its whole length (tag,
// length and content), as stored. False when a step is not there, or a length
// is indefinite or runs past `len`.
bool elementSpan(const unsigned char* der, long len, std::initializer_list<int> path, const unsigned char** start,
                 long* spanLen);
// The value octets of a BIT STRING element as stored: after the count octet,
// with no bit cleared whatever the count says. False as for elementSpan, or
// when the element is not a primitive BIT STRING with a count octet.
bool storedBits(const unsigned char* der, long len, std::initializer_list<int> path, const unsigned char** value,
                long* valueLen);
}  // namespace myasn1
