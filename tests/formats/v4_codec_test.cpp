// The GB/T 38540 (V4) records and the optional extension data of both
// layouts: round trips octet for octet, how the two layouts are told apart,
// the two forms of certList, and the stored-octet accessors.
#include <memory>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "kinds.h"
#include "myasn1.h"
#include "oes_common.h"
#include "support.h"

using support::Bytes;
using support::hex;
using support::unhex;

namespace {

// Writes a record in two passes, as the i2d functions work: a null output asks for the length, the
// second call fills a buffer of that size. A record that cannot be encoded gives an empty result,
// which no comparison with real DER can match.
template <typename T>
Bytes encode(const T* rec, int (*i2d)(const T*, unsigned char**)) {
  const int len = i2d(rec, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  // i2d moves the pointer it is given past the last octet written, so it gets a copy and the
  // buffer keeps its start.
  unsigned char* p = out.data();
  EXPECT_EQ(i2d(rec, &p), len);
  return out;
}

// Decodes into a fresh record and encodes that again, so the result depends on what the record
// holds and not on the input buffer. A refused input gives an empty result. Octets after the
// record would be dropped by the decoder and show up as a shorter result.
template <typename T, void (*Free)(T*)>
Bytes decodeAgain(const Bytes& der, T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(const T*, unsigned char**)) {
  const unsigned char* p = der.data();
  OpenSslPtr<T, Free> rec(d2i(nullptr, &p, static_cast<long>(der.size())));
  return rec ? encode<T>(rec.get(), i2d) : Bytes();
}

// Decodes with the layout the dispatch of the kinds chooses and writes the
// record back.
Bytes sealAgain(const Bytes& der, bool* isV4) {
  // The dispatch only chooses the layout here; the record is decoded a second time below with the
  // matching d2i function.
  const std::unique_ptr<kinds::Seal> s = kinds::openSeal(der.data(), der.size());
  // isV4 stays untouched on a refusal, so callers set it beforehand to the opposite of what they
  // expect.
  if (!s) return {};
  *isV4 = s->kind() == kinds::Kind::V4;
  return *isV4 ? decodeAgain<MYSESealV4, MYSESealV4_free>(der, d2i_MYSESealV4, i2d_MYSESealV4)
               : decodeAgain<MYSESeal, MYSESeal_free>(der, d2i_MYSESeal, i2d_MYSESeal);
}

// The counterpart of sealAgain for signatures, with the same rule for isV4 when the input is
// refused.
Bytes signatureAgain(const Bytes& der, bool* isV4) {
  const std::unique_ptr<kinds::SignedValue> s = kinds::openSignedValue(der.data(), der.size());
  if (!s) return {};
  *isV4 = s->kind() == kinds::Kind::V4;
  return *isV4 ? decodeAgain<MYSES_SignatureV4, MYSES_SignatureV4_free>(der, d2i_MYSES_SignatureV4,
                                                                         i2d_MYSES_SignatureV4)
               : decodeAgain<MYSES_Signature, MYSES_Signature_free>(der, d2i_MYSES_Signature, i2d_MYSES_Signature);
}

// One extension per entry of criticals: -1 leaves the critical element out, 0 writes an explicit
// FALSE and 0xFF writes TRUE.
std::vector<testpki::ExtDataSpec> extDatas(std::initializer_list<int> criticals) {
  std::vector<testpki::ExtDataSpec> out;
  for (int c : criticals) {
    testpki::ExtDataSpec e;
    e.critical = c;
    // The value is itself a small DER element: tag 04, length 2, then the two letters.
    e.extnValue = {0x04, 0x02, 'o', 'k'};
    out.push_back(e);
  }
  return out;
}

// One variation of the sample seal. edit is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct SealCase {
  const char* name;
  void (*edit)(testpki::SealV4Spec&);
};

// Each edit starts from an untouched sample and changes only what its name says. The date cases
// vary the text of the time, since the codec has to return it as it came and not in a normalised
// form.
const SealCase kSealCases[] = {
    {"plain", [](testpki::SealV4Spec&) {}},
    {"64-octet maker value", [](testpki::SealV4Spec& s) { s.derValue = false; }},
    {"dates without Z", [](testpki::SealV4Spec& s) { s.createDate = s.validStart = "20250101000000"; }},
    {"two-digit years", [](testpki::SealV4Spec& s) { s.validEnd = "301231235959Z"; }},
    {"fractions and offsets", [](testpki::SealV4Spec& s) { s.validStart = "20250101000000.5+0800"; }},
    {"UTCTime dates", [](testpki::SealV4Spec& s) {
       // The tag and the texts change together: UTCTime holds years of two digits, 13 characters
       // here. The case of two-digit years above uses the same text without setting this flag.
       s.utcDates = true;
       s.createDate = s.validStart = "250101000000Z";
       s.validEnd = "301231235959Z";
     }},
    {"cert digest list", [](testpki::SealV4Spec& s) {
       // The flag selects digests in place of certificates; certListType is a separate element and
       // is set to agree with it.
       s.useCertDigests = true;
       s.certListType = 2;
       s.certDigests = {{"SM3", Bytes(32, 0x11)}, {"SHA256", Bytes(32, 0x22)}};
     }},
    {"empty cert list", [](testpki::SealV4Spec& s) { s.certs.clear(); }},
    {"certListType 3", [](testpki::SealV4Spec& s) { s.certListType = 3; }},
    {"ext data explicit FALSE, absent, TRUE",
     [](testpki::SealV4Spec& s) { s.extDatas = extDatas({0, -1, 0xFF}); }},
    {"empty ext data", [](testpki::SealV4Spec& s) { s.extDatas.emplace(); }},
    {"maker value count 3", [](testpki::SealV4Spec& s) { s.signedValue.unusedBits = 3; }},
};

TEST(V4Codec, SealsDecodeAsV4AndWriteBackTheirOctets) {
  for (const SealCase& c : kSealCases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case, so that one edit cannot leak into the next.
    testpki::SealV4Spec spec = support::sealV4Spec();
    c.edit(spec);
    Bytes der = testpki::makeSignedSealV4(spec, support::pki().makerKey.get());
    ASSERT_FALSE(der.empty());
    // A real signature ends in arbitrary bits, and decoding clears the ignored ones, so the octets
    // might not come back. 0xA8 is 10101000: with a count of 3 its three low bits are already zero
    // and nothing changes.
    if (spec.signedValue.unusedBits != 0) {
      // DER wants the ignored bits clear.
      spec.signedValue.value = Bytes(64, 0xA8);
      // Encoded again without signing. The value is no longer a signature, which does not matter
      // here because this test verifies none.
      der = testpki::encodeSealV4(spec);
    }
    // Starts as false so that a refused seal cannot pass for a V4 one.
    bool v4 = false;
    EXPECT_EQ(hex(sealAgain(der, &v4)), hex(der));
    EXPECT_TRUE(v4);
    // A fresh cursor over the same octets. The V1 decoder has to refuse them, otherwise the
    // dispatch could not rely on structure.
    const unsigned char* p = der.data();
    EXPECT_EQ(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())), nullptr) << "a V4 seal read as V1";
    // The refused decode leaves entries on the error queue, which would otherwise carry over to
    // the next case.
    ERR_clear_error();
  }
}

TEST(V4Codec, DecodedSealHoldsTheElements) {
  testpki::SealV4Spec spec = support::sealV4Spec();
  // Fourteen digits without the final Z, to see that decoding neither completes nor rewrites the
  // text.
  spec.validEnd = "20301231235959";
  const Bytes der = testpki::makeSignedSealV4(spec, support::pki().makerKey.get());
  const unsigned char* p = der.data();
  MYSESealV4Ptr seal(d2i_MYSESealV4(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  const MYSES_ESPropertyInfoV4* prop = seal->eSealInfo->property;
  EXPECT_EQ(ASN1_STRING_type(prop->createDate), V_ASN1_GENERALIZEDTIME);
  // The text is built from pointer and length, because the length is what bounds an ASN1_STRING.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(prop->validEnd->data), prop->validEnd->length),
            "20301231235959");
  EXPECT_EQ(myasn1::v4CertListForm(prop), 1);
  // The accessor hands over a list that the caller has to free, hence the owning pointer.
  MYSES_CertInfoListV4Ptr certs(myasn1::v4Certs(prop));
  ASSERT_TRUE(certs);
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(certs.get()), 1);
  const ASN1_OCTET_STRING* c = sk_ASN1_OCTET_STRING_value(certs.get(), 0);
  EXPECT_EQ(hex(c->data, static_cast<size_t>(c->length)), hex(support::pki().signerDer));
  // Asking for the form the list does not have gives null. The owning pointer around the call
  // would free a list returned by mistake.
  EXPECT_FALSE(MYSES_CertDigestListV4Ptr(myasn1::v4CertDigests(prop)));
  EXPECT_EQ(seal->eSealInfo->extDatas, nullptr);
  // The maker signed the stored seal information.
  const Bytes info = testpki::encodeSealInfoV4(spec);
  // The path {0} names the first element of the outer SEQUENCE, which is the seal information. The
  // span points into der, so der must outlive it.
  const unsigned char* at = nullptr;
  long n = 0;
  ASSERT_TRUE(myasn1::elementSpan(der.data(), static_cast<long>(der.size()), {0}, &at, &n));
  EXPECT_EQ(hex(at, static_cast<size_t>(n)), hex(info));
  // The stored value is in DER form, while verifyMessage is given the raw form, so it is converted
  // first.
  const Bytes value(seal->signedValue->data, seal->signedValue->data + seal->signedValue->length);
  EXPECT_TRUE(testpki::verifyMessage(support::pki().makerKey.get(), info, testpki::derToRaw(value)));
}

TEST(V4Codec, CertDigestListIsTheOtherForm) {
  testpki::SealV4Spec spec = support::sealV4Spec();
  // certListType is left at the sample's value, unlike in the table of seal cases: the form asked
  // for below is that of the list itself.
  spec.useCertDigests = true;
  spec.certDigests = {{"SM3", Bytes(32, 0x33)}};
  const Bytes der = testpki::encodeSealV4(spec);
  const unsigned char* p = der.data();
  MYSESealV4Ptr seal(d2i_MYSESealV4(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  const MYSES_ESPropertyInfoV4* prop = seal->eSealInfo->property;
  EXPECT_EQ(myasn1::v4CertListForm(prop), 2);
  EXPECT_FALSE(MYSES_CertInfoListV4Ptr(myasn1::v4Certs(prop)));
  MYSES_CertDigestListV4Ptr list(myasn1::v4CertDigests(prop));
  ASSERT_TRUE(list);
  ASSERT_EQ(sk_MYSES_CertDigestObjV4_num(list.get()), 1);
  const MYSES_CertDigestObjV4* d = sk_MYSES_CertDigestObjV4_value(list.get(), 0);
  // The digest's type is a text such as SM3 and has to keep its string type for the octets to come
  // back.
  EXPECT_EQ(ASN1_STRING_type(d->type), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(hex(d->value->data, static_cast<size_t>(d->value->length)), hex(Bytes(32, 0x33)));
}

// Property information written by hand, so the layout is checked against
// octets that are not ours: type, name, certListType, certList, three dates.
TEST(V4Codec, HandWrittenPropertyInformation) {
  struct Case {
    const char* name;
    const char* certList;
    bool decodes;
    // Looked at only when the case decodes: 1 for certificates, 2 for digests.
    int form;
  };
  // The lengths inside each list add up, so a refusal comes from the kind of elements and not from
  // a broken length. For digests, 5 octets of type and 5 of value make 0a, and with the inner
  // header 0c. An empty list fits both forms and counts as form 1.
  const Case cases[] = {
      {"certs", "3006" "040401020304", true, 1},
      {"digests", "300c" "300a" "1303534d33" "0403aabbcc", true, 2},
      {"empty", "3000", true, 1},
      {"integers", "3003" "020101", false, 0},
      {"digest without value", "3007" "3005" "1303534d33", false, 0},
      {"mixed", "3012" "040101" "300d" "1303534d33" "0406aabbccddeeff", false, 0},
      {"not a sequence", "0403010203", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three dates use different tags and lengths (15, 14 and 13 characters), so a decoder that
    // fixed one form for all of them would fail.
    const std::string dates = "180f32303235303130313030303030305a"    // 20250101000000Z
                              "180e3230323530313031303030303030"      // 20250101000000
                              "170d3330313233313233353935395a";       // 301231235959Z (UTCTime)
    const std::string body = "020101" "0c0141" "020103" + std::string(c.certList) + dates;
    // Two hex digits make one octet, and the length goes into a single octet, which holds up to
    // 127. With certs the body is 9 + 8 + 48 = 65 octets, written as 41; the longest case, mixed,
    // has 77.
    const Bytes der = unhex("30" + hex(Bytes{static_cast<unsigned char>(body.size() / 2)}) + body);
    const unsigned char* p = der.data();
    OpenSslPtr<MYSES_ESPropertyInfoV4, MYSES_ESPropertyInfoV4_free> prop(
        d2i_MYSES_ESPropertyInfoV4(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // An ASSERT, because the lines below would follow a null record if a case expected to decode
    // did not.
    ASSERT_EQ(static_cast<bool>(prop), c.decodes);
    if (!prop) continue;
    EXPECT_EQ(myasn1::v4CertListForm(prop.get()), c.form);
    EXPECT_EQ(hex(encode<MYSES_ESPropertyInfoV4>(prop.get(), i2d_MYSES_ESPropertyInfoV4)), hex(der));
    // The type number is 3 in both forms, so the form reported above can only come from the
    // elements of the list.
    EXPECT_EQ(AsnIntegerToLong(prop->certListType), 3);
  }
}

TEST(V4Codec, ExtDataCriticalIsWrittenAsItCame) {
  // extnID 1.2.3, then critical absent / FALSE / TRUE / a non-DER TRUE, then the value.
  const char* cases[] = {"3009" "06022a03" "0403616263",
                         "300c" "06022a03" "010100" "0403616263",
                         "300c" "06022a03" "0101ff" "0403616263",
                         "300c" "06022a03" "010101" "0403616263"};
  // Parallel to cases. The record keeps the content octet itself, so TRUE stored as 01 is told
  // from TRUE stored as ff and can be written back unchanged.
  const int criticals[] = {-1, 0, 0xFF, 1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i]);
    const Bytes der = unhex(cases[i]);
    const unsigned char* p = der.data();
    OpenSslPtr<MYSES_ExtData, MYSES_ExtData_free> ext(d2i_MYSES_ExtData(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->critical, criticals[i]);
    EXPECT_EQ(hex(encode<MYSES_ExtData>(ext.get(), i2d_MYSES_ExtData)), hex(der));
  }
}

TEST(V4Codec, V1SealWithExtDatasKeepsItsOctetsAndItsSignedContent) {
  // No value means the element is left out; an empty vector means it is present with no entries.
  // The two differ in octets and must not be merged.
  const std::pair<const char*, testpki::ExtDatas> cases[] = {
      {"none", std::nullopt},
      {"empty", std::vector<testpki::ExtDataSpec>{}},
      {"explicit FALSE", extDatas({0})},
      {"absent and TRUE", extDatas({-1, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    testpki::SealSpec spec = support::sealSpec();
    spec.extDatas = c.second;
    const Bytes der = testpki::makeSignedSeal(spec, support::pki().makerKey.get());
    ASSERT_FALSE(der.empty());
    bool v4 = true;
    EXPECT_EQ(hex(sealAgain(der, &v4)), hex(der));
    EXPECT_FALSE(v4);
    const unsigned char* p = der.data();
    MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(seal);
    // Only presence is compared: an empty list must decode to a list without entries and not to
    // null, or writing back would lose the element.
    EXPECT_EQ(seal->esealInfo->extDatas != nullptr, c.second.has_value());
  }
}

TEST(V4Codec, SignaturesDecodeAsV4AndWriteBackTheirOctets) {
  struct Case {
    const char* name;
    void (*edit)(testpki::SignatureV4Spec&);
  };
  const Case cases[] = {
      {"plain", [](testpki::SignatureV4Spec&) {}},
      {"64-octet value", [](testpki::SignatureV4Spec& s) { s.derValue = false; }},
      {"time without Z", [](testpki::SignatureV4Spec& s) { s.timeInfo = "20250601120000"; }},
      {"time as UTCTime", [](testpki::SignatureV4Spec& s) {
         // As with the seal's dates, the tag and the two-digit year have to change together.
         s.utcTimeInfo = true;
         s.timeInfo = "250601120000Z";
       }},
      {"ext data", [](testpki::SignatureV4Spec& s) { s.extDatas = extDatas({0, -1}); }},
      {"time stamp", [](testpki::SignatureV4Spec& s) { s.timeStamp = testpki::BitsSpec{Bytes{1, 2, 3}, 0}; }},
      {"empty hash and property", [](testpki::SignatureV4Spec& s) {
         // Both fields stay in the record with no content, which has to be kept apart from fields
         // that are absent.
         s.dataHash.value.clear();
         s.propertyInfo.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpki::SignatureV4Spec spec = support::signatureV4Spec();
    c.edit(spec);
    const Bytes der = testpki::makeSignedSignatureV4(spec, support::pki().signerKey.get());
    ASSERT_FALSE(der.empty());
    bool v4 = false;
    EXPECT_EQ(hex(signatureAgain(der, &v4)), hex(der));
    EXPECT_TRUE(v4);
    // toSign as stored is what was signed.
    const unsigned char* at = nullptr;
    // The path {0} names toSign, the first element of the signature.
    long n = 0;
    ASSERT_TRUE(myasn1::elementSpan(der.data(), static_cast<long>(der.size()), {0}, &at, &n));
    EXPECT_EQ(hex(at, static_cast<size_t>(n)), hex(testpki::encodeToSignV4(spec)));
    const unsigned char* p = der.data();
    MYSES_SignatureV4Ptr sig(d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(sig);
    // The optional elements are null exactly when the spec left them out.
    EXPECT_EQ(sig->toSign->extDatas != nullptr, spec.extDatas.has_value());
    EXPECT_EQ(sig->timeStamp != nullptr, spec.timeStamp.has_value());
  }
}

TEST(V4Codec, LayoutsAreToldApartByStructureNotByVersion) {
  // A V1 signature carrying version 4 stays V1; a V4 one carrying version 1 stays V4.
  testpki::SignatureSpec v1 = support::signatureSpec();
  // The version is an ordinary number inside the signed part; it is set before signing and must
  // not steer the choice of layout.
  v1.version = 4;
  bool v4 = true;
  const Bytes v1Der = testpki::makeSignedSignature(v1, support::pki().signerKey.get());
  EXPECT_EQ(hex(signatureAgain(v1Der, &v4)), hex(v1Der));
  EXPECT_FALSE(v4);
  testpki::SignatureV4Spec s4 = support::signatureV4Spec();
  s4.version = 1;
  const Bytes v4Der = testpki::makeSignedSignatureV4(s4, support::pki().signerKey.get());
  EXPECT_EQ(hex(signatureAgain(v4Der, &v4)), hex(v4Der));
  EXPECT_TRUE(v4);
  // A V1 seal inside a V4 signature, or a V4 seal inside a V1 one, is neither.
  testpki::SignatureV4Spec mixed = support::signatureV4Spec(support::sampleSeal());
  const Bytes mixedDer = testpki::makeSignedSignatureV4(mixed, support::pki().signerKey.get());
  EXPECT_FALSE(kinds::openSignedValue(mixedDer.data(), mixedDer.size()));
  // Decoding leaves the error queue as it was.
  ERR_clear_error();
  // A signature is no seal of either layout, so both attempts fail and neither may leave an entry
  // behind.
  EXPECT_FALSE(kinds::openSeal(mixedDer.data(), mixedDer.size()));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(V4Codec, EveryPrefixAndAnExtraElementAreRefused) {
  testpki::SignatureV4Spec spec = support::signatureV4Spec();
  // With the time stamp all five elements are present, so one more cannot be taken for an optional
  // one.
  spec.timeStamp = testpki::BitsSpec{Bytes{9}, 0};
  const Bytes der = testpki::makeSignedSignatureV4(spec, support::pki().signerKey.get());
  // Steps of 7 keep the run short while still cutting inside many different elements. The whole
  // length is left out by the loop's condition.
  for (size_t n = 1; n < der.size(); n += 7)
    EXPECT_FALSE(kinds::openSignedValue(der.data(), n)) << n;
  // A sixth element after the time stamp.
  Bytes content(der.begin() + 4, der.end());
  content.insert(content.end(), {0x02, 0x01, 0x00});
  Bytes longer = {0x30, 0x82, static_cast<unsigned char>(content.size() >> 8),
                  static_cast<unsigned char>(content.size())};
  longer.insert(longer.end(), content.begin(), content.end());
  // Confirms the four-octet header assumed above; with another length form the cut would have hit
  // the content, and the refusal would prove nothing.
  ASSERT_EQ(der[1], 0x82);
  EXPECT_FALSE(kinds::openSignedValue(longer.data(), longer.size()));
  // Trailing octets after the whole are not part of it.
  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_TRUE(kinds::openSignedValue(trailing.data(), trailing.size()));
  // d2i moves the cursor past what it consumed, which shows where the record ended: one octet
  // before the end of the buffer.
  const unsigned char* end = trailing.data();
  MYSES_SignatureV4Ptr decoded(d2i_MYSES_SignatureV4(nullptr, &end, static_cast<long>(trailing.size())));
  EXPECT_TRUE(decoded);
  EXPECT_EQ(end, trailing.data() + der.size());
}

TEST(V4Codec, StoredBitsIgnoreTheCount) {
  testpki::SignatureV4Spec spec = support::signatureV4Spec();
  const Bytes tbs = testpki::encodeToSignV4(spec);
  const testpki::BitsSpec value{Bytes{0x30, 0x01, 0xFF}, 4};  // low bits set despite the count
  // Put together from its parts without signing, so that the odd value arrives in the encoding as
  // given.
  const Bytes der = testpki::assembleSignatureV4(tbs, spec.cert, spec.signatureAlgID, value);
  const unsigned char* v = nullptr;
  // The signature value is the fourth element, after toSign, the certificate and the algorithm,
  // hence the path {3}.
  long n = 0;
  ASSERT_TRUE(myasn1::storedBits(der.data(), static_cast<long>(der.size()), {3}, &v, &n));
  EXPECT_EQ(hex(v, static_cast<size_t>(n)), "3001ff");
  // The decoded value has the ignored bits cleared, as BIT STRINGs are read.
  const unsigned char* p = der.data();
  MYSES_SignatureV4Ptr sig(d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(sig);
  // A count of 4 drops the low half of the last octet: ff becomes f0.
  EXPECT_EQ(hex(sig->signature->data, static_cast<size_t>(sig->signature->length)), "3001f0");
  // Not a BIT STRING, no such element, a length past the end.
  EXPECT_FALSE(myasn1::storedBits(der.data(), static_cast<long>(der.size()), {1}, &v, &n));
  EXPECT_FALSE(myasn1::storedBits(der.data(), static_cast<long>(der.size()), {5}, &v, &n));
  // One octet less than the outer header announces, so the lookup must fail even though the
  // element asked for starts well before the end.
  EXPECT_FALSE(myasn1::storedBits(der.data(), static_cast<long>(der.size()) - 1, {3}, &v, &n));
}

TEST(V4Codec, FreshRecordsDoNotEncodeAndFreeTakesNull) {
  MYSESealV4Ptr seal(MYSESealV4_new());
  ASSERT_TRUE(seal);
  // i2d reports an unset mandatory element with a result of zero or less; encode() above relies on
  // the same rule.
  EXPECT_LE(i2d_MYSESealV4(seal.get(), nullptr), 0);  // certList has no value yet
  ERR_clear_error();
  // Called directly, because an owning pointer skips its deleter for null and would not exercise
  // this.
  MYSESealV4_free(nullptr);
  MYSES_SignatureV4_free(nullptr);
  MYTBS_SignV4_free(nullptr);
  MYSES_ExtData_free(nullptr);
}

}  // namespace
