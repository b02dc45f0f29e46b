// Electronic seals of both layouts: decode, round trip, the certificate
// routines on the certificates a seal carries, and OES_GetSealInfo as a
// reader calls it (length query, then buffers of exactly those lengths).
#include <openssl/err.h>

#include <array>
#include <memory>

#include "dax_x509.h"
#include "fuzz_common.h"
#include "kinds.h"
#include "myasn1.h"
#include "sealplug.h"

namespace {
void holderKey(const ASN1_OCTET_STRING* holder) {
  ECCPUBLICKEYBLOB blob;
  dax_x509::getPublicStructFromCert(holder->data, static_cast<unsigned long>(holder->length), &blob);
}

// The zeroed buffer doubles as an overrun check: its last byte must still be 0 after the call, so
// at most 499 characters of text may have been written.
void makerName(const ASN1_OCTET_STRING* maker) {
  char text[500] = {0};
  dax_x509::getCertUserInfo(maker->data, maker->length, text);
  if (text[499] != 0) abort();
}

void sealInfo(const uint8_t* data, size_t size) {
  constexpr int kOut = 11;
  std::array<int, kOut> len{};
  auto call = [&](std::array<std::vector<unsigned char>, kOut>* bufs) {
    auto b = [&](int i) { return bufs != nullptr ? (*bufs)[i].data() : nullptr; };
    // Both calls share len, so the second passes in the lengths the first one gave: a reported 20
    // comes back as 20, with a buffer of 21 octets.
    return OES_GetSealInfo(data, static_cast<int>(size), b(0), &len[0], b(1), &len[1], b(2), &len[2], b(3), &len[3],
                           b(4), &len[4], b(5), &len[5], b(6), &len[6], b(7), &len[7], b(8), &len[8], b(9), &len[9],
                           b(10), &len[10]);
  };
  std::array<std::vector<unsigned char>, kOut> bufs;
  // The result is dropped on purpose of the check: a refused length query is accepted here, but
  // once lengths are given the second call must succeed.
  fuzzTwoCalls(len, bufs, call);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  MYSESealPtr v1(d2i_MYSESeal(nullptr, &p, static_cast<long>(size)));
  // Octets left over after the seal are accepted; only a cursor outside the input aborts.
  if (v1 && (p < data || p > data + size)) abort();
  p = data;
  // V4 is tried only when V1 did not decode, so at most one of the two pointers is set, which the
  // branches below rely on.
  MYSESealV4Ptr v4(v1 ? nullptr : d2i_MYSESealV4(nullptr, &p, static_cast<long>(size)));
  if (v4 && (p < data || p > data + size)) abort();
  if (v1) {
    fuzzRoundTrip<MYSESeal>(v1.get(), d2i_MYSESeal, i2d_MYSESeal, MYSESeal_free);
    makerName(v1->signInfo->cert);
    const STACK_OF(ASN1_OCTET_STRING)* list = v1->esealInfo->property->certList;
    // The count is -1 for a null stack and 0 for an empty one, so either skips the key. The list
    // still belongs to v1.
    if (sk_ASN1_OCTET_STRING_num(list) > 0) holderKey(sk_ASN1_OCTET_STRING_value(list, 0));
  } else if (v4) {
    fuzzRoundTrip<MYSESealV4>(v4.get(), d2i_MYSESealV4, i2d_MYSESealV4, MYSESealV4_free);
    makerName(v4->cert);
    const MYSES_ESPropertyInfoV4* prop = v4->eSealInfo->property;
    const int form = myasn1::v4CertListForm(prop);
    if (form != 1 && form != 2) abort();  // decoding admits nothing else
    // Unlike the V1 list, this stack is owned here and freed at the end of the branch.
    MYSES_CertInfoListV4Ptr certs(myasn1::v4Certs(prop));
    if (sk_ASN1_OCTET_STRING_num(certs.get()) > 0) holderKey(sk_ASN1_OCTET_STRING_value(certs.get(), 0));
  }
  // The room of its kind takes every seal that decodes, and states its facts.
  const std::unique_ptr<kinds::Seal> seal = kinds::openSeal(data, size);
  // Checked both ways: a seal opened without a decode aborts, and so does a decode without a seal.
  if (static_cast<bool>(seal) != (v1 || v4)) abort();
  if (seal) {
    const kinds::SealFacts facts = seal->facts();
    if (facts.signedOctets.empty() || facts.kind != (v1 ? kinds::Kind::V1 : kinds::Kind::V4)) abort();
    sealInfo(data, size);
  }
  // Failed decodes, such as the V1 attempt on a V4 seal, can leave entries in OpenSSL's per-thread
  // error queue, which would carry over to the next input.
  ERR_clear_error();
  return 0;
}
