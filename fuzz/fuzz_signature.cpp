// Electronic signatures of both layouts: decode, round trip, the stored-octet
// accessors, then the entry points themselves: OES_Verify, and OES_GetSignInfo
// and OES_GetSignImage as a reader calls them.
#include <openssl/err.h>

#include <array>
#include <memory>

#include "fuzz_common.h"
#include "kinds.h"
#include "myasn1.h"
#include "sealplug.h"

namespace {
void signInfo(const uint8_t* data, size_t size) {
  constexpr int kOut = 8;
  long long version = 0;
  std::array<int, kOut> len{};
  auto call = [&](std::array<std::vector<unsigned char>, kOut>* bufs) {
    auto b = [&](int i) { return bufs != nullptr ? (*bufs)[i].data() : nullptr; };
    return OES_GetSignInfo(data, static_cast<int>(size), &version, &len[0], b(1), &len[1], b(2), &len[2], b(3),
                           &len[3], b(4), &len[4], b(5), &len[5], b(6), &len[6], b(7), &len[7]);
  };
  std::array<std::vector<unsigned char>, kOut> bufs;
  if (!fuzzTwoCalls(len, bufs, call)) abort();  // it decoded, so it describes
  // The seal handed out is a seal.
  if (!kinds::openSeal(bufs[1].data(), static_cast<size_t>(len[1]))) abort();

  int pictureLen = -1, width = 0, height = 0;
  if (OES_GetSignImage(data, static_cast<int>(size), 0, nullptr, &pictureLen, &width, &height) != 0 ||
      pictureLen < 0)
    abort();
  std::vector<unsigned char> picture(static_cast<size_t>(pictureLen) + 1);
  if (OES_GetSignImage(data, static_cast<int>(size), 0, picture.data(), &pictureLen, &width, &height) != 0)
    abort();
}

// This runs on raw input before any decoding, so a path that finds nothing is fine. Only a
// reported span is checked, and it must lie inside the input.
void storedParts(const uint8_t* data, size_t size) {
  const unsigned char* at = nullptr;
  long n = 0;
  for (auto path : {std::initializer_list<int>{0}, {0, 1}, {0, 1, 0}, {3}, {0, 3}}) {
    if (myasn1::elementSpan(data, static_cast<long>(size), path, &at, &n) &&
        (at < data || n <= 0 || at + n > data + size))
      abort();
    // Unlike the element span above, the bits may be empty, so a length of 0 passes here.
    if (myasn1::storedBits(data, static_cast<long>(size), path, &at, &n) &&
        (at < data || n < 0 || at + n > data + size))
      abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  storedParts(data, size);
  const unsigned char* p = data;
  MYSES_SignaturePtr v1(d2i_MYSES_Signature(nullptr, &p, static_cast<long>(size)));
  p = data;
  MYSES_SignatureV4Ptr v4(v1 ? nullptr : d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(size)));
  if (v1) fuzzRoundTrip<MYSES_Signature>(v1.get(), d2i_MYSES_Signature, i2d_MYSES_Signature, MYSES_Signature_free);
  if (v4) fuzzRoundTrip<MYSES_SignatureV4>(v4.get(), d2i_MYSES_SignatureV4, i2d_MYSES_SignatureV4,
                                           MYSES_SignatureV4_free);
  const int verdict = OES_Verify(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, data,
                                 static_cast<int>(size));
  if (verdict != 0 && verdict != 4370 && verdict != 4386) abort();
  if (v1 || v4) {
    if (verdict == 4370 && v4) abort();  // a V4 signature that decodes is judged by its value
    // Its room states its facts, with the seal it embeds.
    const std::unique_ptr<kinds::SignedValue> sig = kinds::openSignedValue(data, size);
    if (!sig || !sig->facts().hasSeal || sig->facts().seal.signedOctets.empty()) abort();
    signInfo(data, size);
  }
  ERR_clear_error();
  return 0;
}
