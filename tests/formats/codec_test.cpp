// The eight records' codec: hand-made DER decoded and written back, strictness,
// and our encoding compared with DER written by other hands.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <climits>
#include <cstddef>

#include "myasn1.h"
#include "oes_common.h"
#include "support.h"

using support::Bytes;

namespace {

// The d2i shape: a place for the result (null here, so a new record is made), a read pointer that
// moves past what was decoded, and the number of octets that may be read. A null return means the
// input was refused.
template <typename T>
using Decoder = T* (*)(T**, const unsigned char**, long);
// The i2d shape: with a null second argument it only reports the length, and zero or less means
// the record has no encoding.
template <typename T>
using Encoder = int (*)(const T*, unsigned char**);

// Encodes in two passes, the first to learn the length and the second to fill a buffer of just
// that size. An empty result stands for a record that does not encode, so callers have to check
// for it or compare the octets.
template <typename T>
Bytes encode(const T* rec, Encoder<T> i2d) {
  const int len = i2d(rec, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  // i2d moves the pointer it is given, so it gets a copy and out.data() stays at the start for the
  // check below.
  unsigned char* p = out.data();
  EXPECT_EQ(i2d(rec, &p), len);
  EXPECT_EQ(p, out.data() + len) << "write position not advanced by the length";
  return out;
}

// Decodes, checks the read position, encodes again.
template <typename T, void (*Free)(T*)>
bool roundTrip(const Bytes& der, Decoder<T> d2i, Encoder<T> i2d, Bytes* again, size_t* consumed) {
  // d2i moves p past the octets it read while der stays where it is; the distance between them is
  // the consumed length.
  const unsigned char* p = der.data();
  OpenSslPtr<T, Free> rec(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (!rec) {
    // A refusal leaves entries in OpenSSL's error queue, which would otherwise still be there for
    // the next caller. On this path *again and *consumed keep their old values.
    ERR_clear_error();
    return false;
  }
  *consumed = static_cast<size_t>(p - der.data());
  *again = encode<T>(rec.get(), i2d);
  // True only says that decoding worked. A failed encoding shows up as an empty *again, which the
  // caller notices when it compares.
  return true;
}

// rfind with position 0 can match only at the very start, so "signature_x" is taken and
// "seal_signature_x" is not. The case's name thereby picks the decoder.
bool isSignatureCase(const std::string& name) { return name.rfind("signature_", 0) == 0; }

TEST(Codec, HandMadeCasesDecodeAsExpectedAndWriteBackTheirOctets) {
  // With no cases loaded the loop below would pass without having checked anything.
  ASSERT_FALSE(support::derCases().empty());
  for (const support::DerCase& c : support::derCases()) {
    SCOPED_TRACE(c.name);
    Bytes again;
    size_t consumed = 0;
    const bool ok = isSignatureCase(c.name)
                        ? roundTrip<MYSES_Signature, MYSES_Signature_free>(c.der, d2i_MYSES_Signature,
                                                                           i2d_MYSES_Signature, &again, &consumed)
                        : roundTrip<MYSESeal, MYSESeal_free>(c.der, d2i_MYSESeal, i2d_MYSESeal, &again, &consumed);
    // A fatal check inside the loop ends the whole test, so cases after the first mismatch are not
    // run.
    ASSERT_EQ(ok, c.decodes);
    if (!ok) continue;
    // Trailing octets are ignored: the structure ends where the read stopped.
    ASSERT_LE(consumed, c.der.size());
    // Only the octets that were read are compared: for a 100-octet case read up to 90, the
    // encoding must equal those first 90.
    EXPECT_EQ(support::hex(again), support::hex(Bytes(c.der.begin(), c.der.begin() + consumed)));
  }
}

TEST(Codec, TrailingOctetsAreNotPartOfTheSeal) {
  const Bytes plain = support::derCase("seal_valid");
  const Bytes trailing = support::derCase("seal_trailing");
  ASSERT_GT(trailing.size(), plain.size());
  Bytes a, b;
  size_t na = 0, nb = 0;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  ASSERT_TRUE((roundTrip<MYSESeal, MYSESeal_free>(plain, d2i_MYSESeal, i2d_MYSESeal, &a, &na)));
  ASSERT_TRUE((roundTrip<MYSESeal, MYSESeal_free>(trailing, d2i_MYSESeal, i2d_MYSESeal, &b, &nb)));
  EXPECT_EQ(na, plain.size());
  EXPECT_EQ(nb, plain.size());
  EXPECT_EQ(a, b);
}

TEST(Codec, EveryPrefixOfASealIsRefused) {
  const Bytes der = support::sampleSeal();
  ASSERT_FALSE(der.empty());
  // n starts at 0, the empty input, and stops one short of the whole seal, which would decode.
  for (size_t n = 0; n < der.size(); ++n) {
    const unsigned char* p = der.data();
    // The buffer is whole each time and only the length n cuts it, so a decoder that read past its
    // limit would find the missing octets and succeed.
    MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(n)));
    EXPECT_FALSE(seal) << "a prefix of " << n << " octets decoded";
  }
  ERR_clear_error();
}

// Our encoder, given the fields of the hand-made seal, writes the same octets.
TEST(Codec, EncodingEqualsHandMadeDer) {
  // These values have to match the stored case "seal_valid" field by field; a change to one side
  // needs the same change on the other.
  testpki::SealSpec s;
  s.iid = "ES";
  s.version = 4;
  s.vid = "VID1";
  s.esID = "ID1";
  s.type = 1;
  s.name = "测试章";
  // The codec holds list entries as octet strings and does not look inside them, so short octets
  // that are no certificate will do.
  s.certList = {support::unhex("3003020101")};
  s.createTime = "250101000000Z";
  s.validStart = "250101000000Z";
  s.validEnd = "301231235959Z";
  s.pictureType = "png";
  s.pictureData = support::unhex("89504E47");
  s.width = 40;
  s.height = 40;
  s.makerCert = support::unhex("3003020102");
  s.signatureAlgorithm = "1.2.156.10197.1.501";
  // The value ends in two zero octets on purpose: an encoder that trimmed trailing zeros would
  // give a shorter BIT STRING and fail the comparison.
  s.signData = support::unhex("01020304050607080000");
  EXPECT_EQ(support::hex(testpki::encodeSeal(s)), support::hex(support::derCase("seal_valid")));
  s.certList.clear();
  EXPECT_EQ(support::hex(testpki::encodeSeal(s)), support::hex(support::derCase("seal_empty_certlist")));
}

TEST(Codec, EmptyCertListDecodesToNoElement) {
  const Bytes der = support::derCase("seal_empty_certlist");
  const unsigned char* p = der.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  // OpenSSL returns -1 for the size of a null stack, so 0 means the list exists and is empty, not
  // that it is absent.
  EXPECT_EQ(sk_ASN1_OCTET_STRING_num(seal->esealInfo->property->certList), 0);
}

TEST(Codec, DecodedSealHoldsTheElements) {
  const Bytes der = support::derCase("seal_valid");
  const unsigned char* p = der.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  const MYSES_SealInfo* info = seal->esealInfo;
  // Takes the length from the string itself and not from a terminator, so zero octets inside a
  // value are kept.
  auto text = [](const ASN1_STRING* s) { return std::string(reinterpret_cast<const char*>(s->data), s->length); };
  EXPECT_EQ(text(info->header->iid), "ES");
  EXPECT_EQ(ASN1_INTEGER_get(info->header->version), 4);
  EXPECT_EQ(text(info->header->vid), "VID1");
  EXPECT_EQ(text(info->esID), "ID1");
  EXPECT_EQ(ASN1_INTEGER_get(info->property->type), 1);
  EXPECT_EQ(text(info->property->name), "测试章");
  // Fatal, because the next line reads entry 0.
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(info->property->certList), 1);
  EXPECT_EQ(text(sk_ASN1_OCTET_STRING_value(info->property->certList, 0)), "\x30\x03\x02\x01\x01");
  EXPECT_EQ(text(info->property->createTime), "250101000000Z");
  EXPECT_EQ(text(info->property->validEnd), "301231235959Z");
  EXPECT_EQ(text(info->picture->type), "png");
  // The hex escape stops at P, which is no hex digit, so the literal holds four octets.
  EXPECT_EQ(text(info->picture->data), "\x89PNG");
  EXPECT_EQ(ASN1_INTEGER_get(info->picture->width), 40);
  EXPECT_EQ(ASN1_INTEGER_get(info->picture->height), 40);
  EXPECT_EQ(text(seal->signInfo->cert), std::string("\x30\x03\x02\x01\x02", 5));
  char oid[100] = {0};
  // The last argument 1 asks for the dotted number even where OpenSSL knows a name for the object,
  // so the result does not depend on its name table.
  OBJ_obj2txt(oid, sizeof(oid), seal->signInfo->signatureAlgorithm, 1);
  EXPECT_STREQ(oid, "1.2.156.10197.1.501");
  EXPECT_EQ(support::hex(seal->signInfo->signData->data, seal->signInfo->signData->length), "01020304050607080000");
}

TEST(Codec, SealsMadeWithRealCertificatesRoundTrip) {
  const Bytes seal = support::sampleSeal();
  for (const Bytes& der : {seal, support::sampleSignature()}) {
    ASSERT_FALSE(der.empty());
    Bytes again;
    size_t consumed = 0;
    // Comparing contents tells the two passes apart: the first element equals the seal and takes
    // the seal's codec, the second is the signature.
    const bool ok = der == seal ? roundTrip<MYSESeal, MYSESeal_free>(der, d2i_MYSESeal, i2d_MYSESeal, &again, &consumed)
                           : roundTrip<MYSES_Signature, MYSES_Signature_free>(der, d2i_MYSES_Signature,
                                                                              i2d_MYSES_Signature, &again, &consumed);
    ASSERT_TRUE(ok);
    EXPECT_EQ(again, der);
  }
}

// The four operations of each of the eight names, on a part cut out of a real seal.
template <typename T>
struct Ops;
// The C functions carry the record's name in their own, which a template parameter cannot spell;
// the macro pastes the names together once per type so that the typed tests can write
// Ops<TypeParam>. d2i passes null for the target, so each call makes a new record that the caller
// must free.
#define SEAL_OPS(T)                                                          \
  template <>                                                                \
  struct Ops<T> {                                                            \
    static T* make() { return T##_new(); }                                   \
    static void free(T* p) { T##_free(p); }                                  \
    static T* d2i(const unsigned char** p, long n) { return d2i_##T(nullptr, p, n); } \
    static int i2d(const T* r, unsigned char** p) { return i2d_##T(r, p); } \
  };
SEAL_OPS(MYSESeal)
SEAL_OPS(MYSES_SealInfo)
SEAL_OPS(MYSES_Head)
SEAL_OPS(MYSES_ESPropertyInfo)
SEAL_OPS(MYSES_ESPictureInfo)
SEAL_OPS(MYSES_SignInfo)
SEAL_OPS(MYTBS_Sign)
SEAL_OPS(MYSES_Signature)
#undef SEAL_OPS

// The DER of one part of sampleSignature(), encoded by the part's own i2d.
template <typename T>
Bytes partOf(const MYSES_Signature* sig);
// The primary template has no body, so using a type without a specialisation of its own fails when
// the program is linked.
template <>
Bytes partOf<MYSES_Signature>(const MYSES_Signature* s) { return encode<MYSES_Signature>(s, i2d_MYSES_Signature); }
// The parts are reached through the signature's own pointers and only read; they stay owned by the
// signature and must not be freed separately.
template <>
Bytes partOf<MYTBS_Sign>(const MYSES_Signature* s) { return encode<MYTBS_Sign>(s->toSign, i2d_MYTBS_Sign); }
template <>
Bytes partOf<MYSESeal>(const MYSES_Signature* s) { return encode<MYSESeal>(s->toSign->eseal, i2d_MYSESeal); }
template <>
Bytes partOf<MYSES_SealInfo>(const MYSES_Signature* s) {
  return encode<MYSES_SealInfo>(s->toSign->eseal->esealInfo, i2d_MYSES_SealInfo);
}
template <>
Bytes partOf<MYSES_Head>(const MYSES_Signature* s) {
  return encode<MYSES_Head>(s->toSign->eseal->esealInfo->header, i2d_MYSES_Head);
}
template <>
Bytes partOf<MYSES_ESPropertyInfo>(const MYSES_Signature* s) {
  return encode<MYSES_ESPropertyInfo>(s->toSign->eseal->esealInfo->property, i2d_MYSES_ESPropertyInfo);
}
template <>
Bytes partOf<MYSES_ESPictureInfo>(const MYSES_Signature* s) {
  return encode<MYSES_ESPictureInfo>(s->toSign->eseal->esealInfo->picture, i2d_MYSES_ESPictureInfo);
}
template <>
Bytes partOf<MYSES_SignInfo>(const MYSES_Signature* s) {
  return encode<MYSES_SignInfo>(s->toSign->eseal->signInfo, i2d_MYSES_SignInfo);
}

// The fixture is empty and only carries the type: every TYPED_TEST below runs once for each of the
// listed records. A type added to the list also needs its SEAL_OPS line and a partOf
// specialisation.
template <typename T>
class EveryRecord : public ::testing::Test {};
using Records = ::testing::Types<MYSESeal, MYSES_SealInfo, MYSES_Head, MYSES_ESPropertyInfo, MYSES_ESPictureInfo,
                                 MYSES_SignInfo, MYTBS_Sign, MYSES_Signature>;
TYPED_TEST_SUITE(EveryRecord, Records);

TYPED_TEST(EveryRecord, DecodesItsOwnPartAndWritesItBack) {
  const Bytes sigDer = support::sampleSignature();
  const unsigned char* p = sigDer.data();
  MYSES_SignaturePtr sig(d2i_MYSES_Signature(nullptr, &p, static_cast<long>(sigDer.size())));
  ASSERT_TRUE(sig);
  const Bytes der = partOf<TypeParam>(sig.get());
  ASSERT_FALSE(der.empty());
  const unsigned char* q = der.data();
  // A raw pointer, released by hand at the end. The only fatal check after it fails on null, when
  // there is nothing to release.
  TypeParam* rec = Ops<TypeParam>::d2i(&q, static_cast<long>(der.size()));
  ASSERT_NE(rec, nullptr);
  // The decoder must have used up the part exactly, with no octet left over.
  EXPECT_EQ(q, der.data() + der.size());
  EXPECT_EQ(encode<TypeParam>(rec, Ops<TypeParam>::i2d), der);
  Ops<TypeParam>::free(rec);
}

// The members of a record that every encoding holds; an optional element
// (the seal information's extDatas, last) is absent, null, in a fresh record.
template <typename T>
size_t requiredMembers() {
  // Counts on the record being nothing but pointers: one of 32 octets has four members where a
  // pointer takes eight. A member of another kind would make this count, and the walk over members
  // in the test below, meaningless.
  return sizeof(T) / sizeof(void*);
}
template <>
size_t requiredMembers<MYSES_SealInfo>() {
  // The offset of extDatas in units of a pointer is the number of members in front of it. This
  // holds only while the optional element comes last.
  return offsetof(MYSES_SealInfo, extDatas) / sizeof(void*);
}

TYPED_TEST(EveryRecord, NewRecordIsCompleteAndFreeTakesNull) {
  TypeParam* rec = Ops<TypeParam>::make();
  ASSERT_NE(rec, nullptr);
  // Every member pointer of a fresh record is set, the optional ones are not.
  const auto* members = reinterpret_cast<void* const*>(rec);
  // For a record without optional elements this equals the full count, and the second loop does
  // not run at all.
  const size_t required = requiredMembers<TypeParam>();
  for (size_t i = 0; i < required; ++i) EXPECT_NE(members[i], nullptr) << "element " << i;
  for (size_t i = required; i < sizeof(TypeParam) / sizeof(void*); ++i)
    EXPECT_EQ(members[i], nullptr) << "optional element " << i;
  Ops<TypeParam>::free(rec);
  // Freeing null must do nothing, as error paths may free a record that was never made.
  Ops<TypeParam>::free(nullptr);
}

TYPED_TEST(EveryRecord, EmptyAndGarbageInputIsRefused) {
  const unsigned char garbage[] = {0x30, 0x05, 0x02, 0x01, 0x01, 0x04, 0x00};
  // The same array is offered with nothing in it, with one or two octets, and whole, so both
  // cut-off and complete but unfitting input are tried.
  for (long n : {0L, 1L, 2L, static_cast<long>(sizeof(garbage))}) {
    const unsigned char* p = garbage;
    TypeParam* rec = Ops<TypeParam>::d2i(&p, n);
    EXPECT_EQ(rec, nullptr) << n;
    // Null if the check held; the call matters when a decoder wrongly accepted the input, so that
    // the failure does not also leak.
    Ops<TypeParam>::free(rec);
  }
  ERR_clear_error();
}

TEST(Codec, FreshSealDoesNotEncode) {
  // A new record holds an undefined object identifier, which has no DER.
  MYSESealPtr seal(MYSESeal_new());
  ASSERT_TRUE(seal);
  // i2d reports failure as zero or a negative number, so both count as refused.
  EXPECT_LE(i2d_MYSESeal(seal.get(), nullptr), 0);
  ERR_clear_error();
}

TEST(Codec, CertListKeepsTheOrderHeld) {
  testpki::SealSpec s = support::sealSpec();
  // Descending on purpose: an encoder that sorted the entries, as DER does for a SET OF, would
  // give 02, 03, 04.
  s.certList = {support::unhex("04"), support::unhex("03"), support::unhex("02")};
  const Bytes der = testpki::encodeSeal(s);
  const unsigned char* p = der.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  const auto* list = seal->esealInfo->property->certList;
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(list), 3);
  // Index 0 must hold 4, index 1 holds 3 and index 2 holds 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sk_ASN1_OCTET_STRING_value(list, i)->data[0], 4 - i);
}

TEST(Codec, TextElementsAreWrittenAsHeld) {
  // The encoder does not restrict characters, even where the type would.
  testpki::SealSpec s = support::sealSpec();
  // Six octets: two letters, one character of three UTF-8 octets and a control octet.
  s.esID = std::string("id\xE4\xB8\x80\x01", 6);
  s.validEnd = "not a time!!!";
  const Bytes der = testpki::encodeSeal(s);
  ASSERT_FALSE(der.empty());
  const unsigned char* p = der.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seal->esealInfo->esID->data), seal->esealInfo->esID->length),
            s.esID);
}

TEST(AsnIntegers, RoundTripAndSaturation) {
  // The two limits of long long must convert exactly, while the numbers far beyond them on either
  // side stop at the nearest limit.
  struct {
    const char* text;
    long long value;
  } cases[] = {
      {"2", 2},
      {"0", 0},
      {"-17", -17},
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"99999999999999999999999", LLONG_MAX},
      {"-99999999999999999999999", LLONG_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AsnIntegerPtr i(CharToAsnInteger(c.text));
    ASSERT_TRUE(i);
    EXPECT_EQ(AsnIntegerToLong(i.get()), c.value);
  }
  EXPECT_EQ(CharToAsnInteger("not a number"), nullptr);
  EXPECT_EQ(CharToAsnInteger(nullptr), nullptr);
  // Null gives -1, the same result as an integer that really is -1, so the return value alone
  // cannot tell a caller which it was.
  EXPECT_EQ(AsnIntegerToLong(nullptr), -1);
}

}  // namespace
