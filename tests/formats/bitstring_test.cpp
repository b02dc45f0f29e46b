// BIT STRINGs: what we fill keeps every octet with a count of 0; what we
// decoded goes back with the count it came with.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "myasn1.h"
#include "support.h"

using support::Bytes;

namespace {


Bytes encodeBits(const ASN1_BIT_STRING* b) {
  const int len = i2d_ASN1_BIT_STRING(b, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_ASN1_BIT_STRING(b, &p);
  return out;
}

struct FillCase {
  const char* value;    // hex
  const char* encoded;  // hex of the whole element
};

TEST(BitString, FilledValueKeepsEveryOctetWithCountZero) {
  const FillCase cases[] = {
      {"", "030100"},
      {"00", "03020000"},
      {"0000", "0303000000"},
      {"0100", "0303000100"},
      {"80", "03020080"},
      {"FF", "030200FF"},
      {"abcdef0000000000", "030900abcdef0000000000"},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.value);
    AsnBitStringPtr b(ASN1_BIT_STRING_new());
    const Bytes v = support::unhex(c.value);
    ASSERT_TRUE(myasn1::setBits(b.get(), v.data(), static_cast<int>(v.size())));
    EXPECT_EQ(myasn1::bitsLeft(b.get()), 0);
    EXPECT_EQ(support::hex(encodeBits(b.get())), support::hex(support::unhex(c.encoded)));
  }
}

TEST(BitString, FillRefusesBadArguments) {
  AsnBitStringPtr b(ASN1_BIT_STRING_new());
  const unsigned char one = 1;
  EXPECT_FALSE(myasn1::setBits(nullptr, &one, 1));
  EXPECT_FALSE(myasn1::setBits(b.get(), nullptr, 1));
  EXPECT_FALSE(myasn1::setBits(b.get(), &one, -1));
  EXPECT_TRUE(myasn1::setBits(b.get(), nullptr, 0));
}

TEST(BitString, RefillingAfterADecodeResetsTheCount) {
  const Bytes der = support::unhex("030403FFFFF8");
  const unsigned char* p = der.data();
  AsnBitStringPtr b(d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(b);
  EXPECT_EQ(myasn1::bitsLeft(b.get()), 3);
  const unsigned char v[] = {0x10, 0x00};
  ASSERT_TRUE(myasn1::setBits(b.get(), v, 2));
  EXPECT_EQ(support::hex(encodeBits(b.get())), "0303001000");
}

// Without our helper OpenSSL trims trailing zero octets: the reason it exists.
// The same three octets through both; ours keeps them with a count of 0.
TEST(BitString, PlainOpenSslSetWouldDropZeroOctets) {
  const unsigned char v[] = {0x12, 0x00, 0x00};
  const std::string kept = "030400120000";

  AsnBitStringPtr plain(ASN1_BIT_STRING_new());
  ASSERT_EQ(ASN1_BIT_STRING_set(plain.get(), const_cast<unsigned char*>(v), 3), 1);
  EXPECT_NE(support::hex(encodeBits(plain.get())), kept);
  EXPECT_EQ(encodeBits(plain.get()).size(), 4u);
  EXPECT_EQ(support::hex(encodeBits(plain.get())), "03020112") << "trimmed to 0x12 with one unused bit";

  AsnBitStringPtr ours(ASN1_BIT_STRING_new());
  ASSERT_TRUE(myasn1::setBits(ours.get(), v, 3));
  EXPECT_EQ(support::hex(encodeBits(ours.get())), kept);
}

// What decoding does with a BIT STRING: keeps it (and its count), refuses
// it, or takes a form that is not DER and writes back its DER form.
enum class Outcome { Kept, Refused, Mended };

struct DecodeCase {
  const char* der;
  Outcome outcome;
  int count;              // unless refused
  const char* reencoded;  // unless refused
};

TEST(BitString, DecodedCountIsKeptAndLimited) {
  const DecodeCase cases[] = {
      {"030100", Outcome::Kept, 0, "030100"},
      {"03020000", Outcome::Kept, 0, "03020000"},
      {"030403FFFFF8", Outcome::Kept, 3, "030403FFFFF8"},
      // Count 7 but the ignored bits are set: DER says zero, and they are cleared.
      {"03020701", Outcome::Mended, 7, "03020700"},
      {"03020780", Outcome::Kept, 7, "03020780"},
      {"03020800", Outcome::Refused, 0, ""},
      {"0301FF", Outcome::Refused, 0, ""},
      {"0300", Outcome::Refused, 0, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = support::unhex(c.der);
    const unsigned char* p = der.data();
    AsnBitStringPtr b(d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (c.outcome == Outcome::Refused) {
      EXPECT_FALSE(b) << "decoded: " << support::hex(encodeBits(b.get()));
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(myasn1::bitsLeft(b.get()), c.count);
    EXPECT_EQ(support::hex(encodeBits(b.get())), support::hex(support::unhex(c.reencoded)));
    if (c.outcome == Outcome::Mended) {
      EXPECT_NE(support::hex(encodeBits(b.get())), support::hex(der));
    }
  }
}

// The same rules inside a seal: count 3 comes back as 3, count 8 fails.
TEST(BitString, CountInsideASeal) {
  const Bytes der = support::derCase("seal_count3");
  const unsigned char* p = der.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seal);
  EXPECT_EQ(myasn1::bitsLeft(seal->signInfo->signData), 3);
  Bytes again(static_cast<size_t>(i2d_MYSESeal(seal.get(), nullptr)));
  unsigned char* q = again.data();
  ASSERT_GT(i2d_MYSESeal(seal.get(), &q), 0);
  EXPECT_EQ(again, der);

  const Bytes bad = support::derCase("seal_count8");
  p = bad.data();
  EXPECT_FALSE(MYSESealPtr(d2i_MYSESeal(nullptr, &p, static_cast<long>(bad.size()))));
  ERR_clear_error();
}

}  // namespace
