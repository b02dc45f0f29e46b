// The electronic seal and electronic signature records and their DER codec.
//
// Each record is an OpenSSL ASN.1 item template (myasn1.cpp) with the usual
// d2i_/i2d_/_new/_free operations. Every element is present and carries its
// universal tag; decoding accepts exactly the listed elements, nothing more.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#include <memory>

#include "osslptr.h"

// OpenSSL has no stack type for OCTET STRINGs; certList needs one.
#ifndef SEAL_STACK_OF_ASN1_OCTET_STRING
#define SEAL_STACK_OF_ASN1_OCTET_STRING
DEFINE_STACK_OF(ASN1_OCTET_STRING)
#endif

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

DECLARE_ASN1_FUNCTIONS(MYSES_Head)
DECLARE_ASN1_FUNCTIONS(MYSES_ESPropertyInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_ESPictureInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_SealInfo)
DECLARE_ASN1_FUNCTIONS(MYSES_SignInfo)
DECLARE_ASN1_FUNCTIONS(MYSESeal)
DECLARE_ASN1_FUNCTIONS(MYTBS_Sign)
DECLARE_ASN1_FUNCTIONS(MYSES_Signature)

// Fills a BIT STRING with all `len` octets and a count of 0 unused bits.
// OpenSSL would otherwise drop trailing zero octets and pick its own count,
// which changes signed octets. False on a bad argument or no memory.
bool myasn1_set_bits(ASN1_BIT_STRING* bits, const unsigned char* data, int len);

// Fills any string element (IA5String, UTF8String, OCTET STRING, UTCTime)
// with the given octets as they are.
bool myasn1_set_string(ASN1_STRING* str, const unsigned char* data, int len);

// The unused-bit count a BIT STRING will be written with.
int myasn1_bits_left(const ASN1_BIT_STRING* bits);

// Owners of the records.
namespace myasn1 {
template <typename T, void (*Free)(T*)>
using Deleter = OpenSslFree<T, Free>;
}  // namespace myasn1

using MYSESealDeleter = myasn1::Deleter<MYSESeal, MYSESeal_free>;
using MYSES_SignatureDeleter = myasn1::Deleter<MYSES_Signature, MYSES_Signature_free>;
using MYTBS_SignDeleter = myasn1::Deleter<MYTBS_Sign, MYTBS_Sign_free>;
using MYSES_SealInfoDeleter = myasn1::Deleter<MYSES_SealInfo, MYSES_SealInfo_free>;
using MYSES_SignInfoDeleter = myasn1::Deleter<MYSES_SignInfo, MYSES_SignInfo_free>;
using MYSES_HeadDeleter = myasn1::Deleter<MYSES_Head, MYSES_Head_free>;
using MYSES_ESPropertyInfoDeleter = myasn1::Deleter<MYSES_ESPropertyInfo, MYSES_ESPropertyInfo_free>;
using MYSES_ESPictureInfoDeleter = myasn1::Deleter<MYSES_ESPictureInfo, MYSES_ESPictureInfo_free>;

using MYSESealPtr = std::unique_ptr<MYSESeal, MYSESealDeleter>;
using MYSES_SignaturePtr = std::unique_ptr<MYSES_Signature, MYSES_SignatureDeleter>;
using MYTBS_SignPtr = std::unique_ptr<MYTBS_Sign, MYTBS_SignDeleter>;
