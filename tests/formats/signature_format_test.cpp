// The electronic signature: what the elements hold and that the content to be
// signed comes back octet for octet.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "myasn1.h"
#include "support.h"

using support::Bytes;

namespace {

// Gives a null holder when the input is refused, so callers assert on it before use. The error
// queue is emptied either way.
MYSES_SignaturePtr decode(const Bytes& der) {
  const unsigned char* p = der.data();
  MYSES_SignaturePtr sig(d2i_MYSES_Signature(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return sig;
}

// Copies by the stored length, so zero octets survive. For a BIT STRING OpenSSL keeps the
// unused-bits count outside the data, so a 64-octet signature comes out as 64 and not 65.
Bytes value(const ASN1_STRING* s) { return Bytes(s->data, s->data + s->length); }

// Measures first and then writes; empty means the content did not encode.
Bytes encodeToSign(const MYTBS_Sign* tbs) {
  const int len = i2d_MYTBS_Sign(tbs, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_MYTBS_Sign(tbs, &p);
  return out;
}

// The DER of the first element of a SEQUENCE (its header and content).
Bytes firstElement(const Bytes& der) {
  // Position 0 is the outer tag. This walks the octets by hand, without the decoder under test,
  // and expects well-formed DER with one-octet tags and definite lengths.
  size_t pos = 1;
  auto readLen = [&](size_t& at) {
    // Below 0x80 the octet is the length itself. Otherwise its low seven bits say how many length
    // octets follow: 82 01 2C gives 1 * 256 + 44 = 300.
    size_t n = der[at++];
    if (n & 0x80) {
      size_t k = n & 0x7F;
      n = 0;
      while (k--) n = n << 8 | der[at++];
    }
    return n;
  };
  // The outer length itself is not needed; the call is made to move pos to the first inner
  // element.
  readLen(pos);
  const size_t start = pos;
  // Skips the inner tag. After the next call at stands on the inner content, so at + n is the end
  // of the element, while start still includes its header.
  size_t at = pos + 1;
  const size_t n = readLen(at);
  return Bytes(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(at + n));
}

TEST(SignatureFormat, ElementsAreStoredAsGiven) {
  testpki::SignatureSpec spec = support::signatureSpec();
  spec.signature = Bytes(64, 0x5A);
  spec.signature.back() = 0;  // a value ending in zero keeps all 64 octets
  const Bytes der = testpki::encodeSignature(spec);
  MYSES_SignaturePtr sig = decode(der);
  ASSERT_TRUE(sig);
  const MYTBS_Sign* tbs = sig->toSign;
  EXPECT_EQ(ASN1_INTEGER_get(tbs->version), 2);
  EXPECT_EQ(value(tbs->timeInfo), support::bytes(spec.timeInfo));
  EXPECT_EQ(value(tbs->dataHash), spec.dataHash);
  EXPECT_EQ(value(tbs->propertyInfo), support::bytes(spec.propertyInfo));
  EXPECT_EQ(value(tbs->cert), spec.cert);
  EXPECT_EQ(value(sig->signature), spec.signature);
  char oid[100] = {0};
  OBJ_obj2txt(oid, sizeof(oid), tbs->signatureAlgorithm, 1);
  EXPECT_STREQ(oid, "1.2.156.10197.1.501");
  // The embedded seal is the seal's own DER.
  Bytes seal(static_cast<size_t>(i2d_MYSESeal(tbs->eseal, nullptr)));
  unsigned char* p = seal.data();
  i2d_MYSESeal(tbs->eseal, &p);
  EXPECT_EQ(seal, spec.seal);
}

TEST(SignatureFormat, TimeInfoIsFourteenContentOctets) {
  const Bytes der = testpki::encodeToSign(support::signatureSpec());
  // 03 0E 00 then the 13 characters.
  const Bytes expected = support::unhex("030e00" + support::hex(support::bytes("250601120000Z")));
  ASSERT_FALSE(der.empty());
  EXPECT_NE(std::search(der.begin(), der.end(), expected.begin(), expected.end()), der.end());
}

TEST(SignatureFormat, EmptyAndOddValuesAreKeptExactly) {
  struct Case {
    Bytes hash;
    std::string property;
  };
  // The rows go from an empty hash over zero-only ones to 33 octets. The text with a zero inside
  // needs its explicit length 3, and 300 characters force a length of more than one octet.
  const Case cases[] = {
      {{}, ""},
      {{0}, "x"},
      {Bytes(20, 0), std::string("a\0b", 3)},
      {Bytes(33, 0xFF), std::string(300, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash.size());
    testpki::SignatureSpec spec = support::signatureSpec();
    spec.dataHash = c.hash;
    spec.propertyInfo = c.property;
    const Bytes der = testpki::encodeSignature(spec);
    MYSES_SignaturePtr sig = decode(der);
    ASSERT_TRUE(sig);
    EXPECT_EQ(value(sig->toSign->dataHash), c.hash);
    EXPECT_EQ(value(sig->toSign->propertyInfo), support::bytes(c.property));
    // A BIT STRING without data still has its count octet, so its length is 1 and not 0.
    if (c.hash.empty()) {
      const Bytes empty = support::unhex("030100");
      const Bytes tbs = encodeToSign(sig->toSign);
      EXPECT_NE(std::search(tbs.begin(), tbs.end(), empty.begin(), empty.end()), tbs.end());
    }
  }
}

TEST(SignatureFormat, ReencodedContentEqualsTheSignedOctets) {
  const Bytes der = support::sampleSignature();
  MYSES_SignaturePtr sig = decode(der);
  ASSERT_TRUE(sig);
  const Bytes again = encodeToSign(sig->toSign);
  // The right side is cut straight from the received octets, so a decoder and encoder that made
  // matching mistakes could not hide a change.
  EXPECT_EQ(again, firstElement(der));
}

TEST(SignatureFormat, HandMadeSignatureWithCountThreeComesBackUnchanged) {
  // A dataHash BIT STRING that arrives with count 3 is written back with 3,
  // so the re-encoded content still equals what was signed.
  const Bytes seal = support::derCase("seal_valid");
  // Each piece is a complete element, in the order the record expects. The hash ends in E8, binary
  // 11101000, whose low three bits are zero, so a count of 3 is proper DER and nothing gets
  // cleared.
  std::string tbsHex = "020102" + support::hex(seal) + "030e00" + support::hex(support::bytes("250601120000Z")) +
                       "030403ABCDE8" + "160470726f70" + "04053003020103" + "06082a811ccf55018375";
  Bytes content = support::unhex(tbsHex);
  // The helper below writes at most two length octets, which reach up to 65535.
  ASSERT_LT(content.size(), 0x10000u);
  // Puts tag and shortest length in front of the content: 127 octets get 7F, 128 get 81 80, and
  // 300 get 82 01 2C. DER allows no longer form, and the encoder's output has to match.
  auto wrap = [](unsigned char tag, const Bytes& c) {
    Bytes out{tag};
    if (c.size() < 0x80) {
      out.push_back(static_cast<unsigned char>(c.size()));
    } else if (c.size() < 0x100) {
      out.push_back(0x81);
      out.push_back(static_cast<unsigned char>(c.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<unsigned char>(c.size() >> 8));
      out.push_back(static_cast<unsigned char>(c.size()));
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  const Bytes tbs = wrap(0x30, content);
  Bytes body = tbs;
  // The length 0x41 is 65: the count octet and 64 octets made from 128 hex digits. The value signs
  // nothing, which decoding does not check.
  const Bytes sigBits = support::unhex("0341" "00" + std::string(128, '1'));
  body.insert(body.end(), sigBits.begin(), sigBits.end());
  const Bytes der = wrap(0x30, body);
  MYSES_SignaturePtr sig = decode(der);
  ASSERT_TRUE(sig);
  EXPECT_EQ(myasn1::bitsLeft(sig->toSign->dataHash), 3);
  EXPECT_EQ(encodeToSign(sig->toSign), tbs);
}

}  // namespace
