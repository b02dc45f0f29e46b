// The token maker: what it puts into the store, read back through the
// software token's SKF functions, and the sealtool command end to end.
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <openssl/asn1.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_pki.h"
#include "myasn1.h"
#include "sealmaker.h"
#include "token_fixture.h"

namespace {

// The SKF functions and execv take plain char pointers for strings they are expected only to read.
// Most arguments here are string literals, so a callee that wrote through the result would cause
// undefined behaviour.
char* cstr(const char* s) { return const_cast<char*>(s); }

// Copies by the stored length, not up to a zero octet, and converts nothing. The same helper
// therefore serves names, identifiers and both kinds of ASN.1 time. The argument must not be null.
std::string text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}
Bytes octets(const ASN1_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

// The usual two passes of an OpenSSL i2d function: with a null target it only reports the length,
// then it writes. The second pass moves the pointer it is given, hence the separate `p`. An
// encoder that reports 0 or a negative number gives an empty result.
template <typename T, typename Enc>
Bytes der(T* obj, Enc enc) {
  int n = enc(obj, nullptr);
  Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) enc(obj, &p);
  return out;
}

// SEQUENCE { seal information, maker certificate OCTET STRING, algorithm },
// put together here from the decoded seal's own parts.
Bytes makerSignedContent(const MYSESeal* seal) {
  // Each part is encoded again with its own tag and length, so the certificate goes in as a whole
  // OCTET STRING, not as its bare contents. The three encodings are then joined in the order that
  // was signed; another order would make every signature check built on this fail.
  Bytes body = der(seal->esealInfo, [](MYSES_SealInfo* i, unsigned char** p) { return i2d_MYSES_SealInfo(i, p); });
  Bytes cert = der(seal->signInfo->cert, [](ASN1_OCTET_STRING* s, unsigned char** p) { return i2d_ASN1_OCTET_STRING(s, p); });
  Bytes alg = der(seal->signInfo->signatureAlgorithm, [](ASN1_OBJECT* o, unsigned char** p) { return i2d_ASN1_OBJECT(o, p); });
  body.insert(body.end(), cert.begin(), cert.end());
  body.insert(body.end(), alg.begin(), alg.end());
  Bytes out = {0x30};
  size_t n = body.size();
  // A DER length below 128 is one octet. Above that, the first octet is 0x80 plus the number of
  // length octets, which follow with the highest first. For 300, the loop puts 0x2C in front, then
  // 0x01 in front of that, and the header becomes 30 82 01 2C.
  if (n < 128) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    for (; n != 0; n >>= 8) len.insert(len.begin(), static_cast<unsigned char>(n));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// DER SEQUENCE { r INTEGER, s INTEGER } and nothing else: OpenSSL reads it
// and writes the same octets back.
bool isStrictDer(const Bytes& v) {
  const unsigned char* p = v.data();
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(v.size())));
  // The decoder leaves `p` just behind what it read, so octets after the SEQUENCE show up here as
  // a pointer short of the end.
  if (!sig || p != v.data() + v.size()) return false;
  // Encoding again catches whatever the decoder may tolerate: a length or number written longer
  // than needed would come back shorter and so differ from the input.
  return der(sig.get(), [](ECDSA_SIG* s, unsigned char** w) { return i2d_ECDSA_SIG(s, w); }) == v;
}

// An open first device and application, read as the plug-in reads them.
class TokenReader {
 public:
  // Each step needs the one before it, so the first failure ends the work and leaves the later
  // members empty or null. No error is reported; a test notices when it compares `devices` or
  // `files`. The name lists are zero-separated, so passing `list` itself as a C string picks the
  // first name. Everything is read here once: a reader must be made after the token it is to show.
  explicit TokenReader(const SkfLib& lib) : lib_(lib) {
    char list[256] = {};
    ULONG size = sizeof list;
    if (lib.SKF_EnumDev(SKF_TRUE, list, &size) != SAR_OK) return;
    devices = splitNames(list, size);
    if (devices.empty() || lib.SKF_ConnectDev(list, &dev) != SAR_OK) return;
    // The size is both input and output. After a call it holds the length of the last list, so it
    // is set back to the full buffer before the next one.
    size = sizeof list;
    if (lib.SKF_EnumApplication(dev, list, &size) != SAR_OK || lib.SKF_OpenApplication(dev, list, &app) != SAR_OK)
      return;
    size = sizeof list;
    if (lib.SKF_EnumFiles(app, list, &size) == SAR_OK) files = splitNames(list, size);
  }
  // The application is closed before the device it was opened on. Handles still null are skipped,
  // as when no device was listed in the "unplugged" case.
  ~TokenReader() {
    if (app != nullptr) lib_.SKF_CloseApplication(app);
    if (dev != nullptr) lib_.SKF_DisConnectDev(dev);
  }
  // A copy would hold the same two handles, and both destructors would close them.
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;

  // Whole file; empty when it cannot be read.
  Bytes read(const char* name) {
    FILEATTRIBUTE info{};
    if (lib_.SKF_GetFileInfo(app, cstr(name), &info) != SAR_OK) return {};
    Bytes out(info.FileSize);
    ULONG len = info.FileSize;
    // An empty file returns the same empty result as a failed read, so a test that must tell them
    // apart has to look at `files` as well.
    if (info.FileSize == 0 || lib_.SKF_ReadFile(app, cstr(name), 0, info.FileSize, out.data(), &len) != SAR_OK)
      return {};
    return out;
  }
  // Reads the little-endian length in front of the data and does not compare it with the data. The
  // octets F9 DB 00 00 give 249 + 219 * 256 = 56313. A file too short for the eight-octet header
  // gives 0xFFFFFFFF, which differs from the 0 of an empty slot.
  uint32_t declared(const char* name) {
    Bytes f = read(name);
    // The last octet is widened to unsigned before the shift: as a plain int, a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return f.size() < 8 ? 0xFFFFFFFFu : f[0] | (f[1] << 8) | (f[2] << 16) | (static_cast<uint32_t>(f[3]) << 24);
  }

  std::vector<std::string> devices, files;
  // Public because the tests make further SKF calls on both handles, such as checking the PIN. The
  // reader still owns them, and they end with it.
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;

 private:
  // Only a reference, used again by the destructor, so the library must outlive the reader.
  const SkfLib& lib_;
};

class SealMakerTest : public TokenTest {
 protected:
  // A valid starting point, built anew on every call so that changes made by one case do not reach
  // the next. It names no device: the tests rely on the default, "SoftKey01". The retry count of 5
  // is checked again when the PIN is verified.
  sealmaker::TokenSpec spec() const {
    sealmaker::TokenSpec s;
    s.store = store();
    s.pin = "97531135";
    s.maxRetries = 5;
    s.seal.name = "测试合同专用章";
    s.seal.id = "S1";
    return s;
  }
  // Uses EXPECT because the ASSERT macros of GoogleTest need a function returning void. After a
  // failure the test goes on with whatever the result holds, so callers assert before they
  // dereference anything decoded from it.
  sealmaker::TokenResult make(const sealmaker::TokenSpec& s) {
    sealmaker::TokenResult r;
    std::string error;
    EXPECT_TRUE(sealmaker::createToken(s, &r, &error)) << error;
    return r;
  }
};

// Checks the token from the outside in: file names and framing, the decoded seal, the maker's
// signature and the issued certificate, and last a signature made with the container's key. `r`
// holds what the maker says it wrote, and most checks compare that with what the SKF functions
// return.
TEST_F(SealMakerTest, DefaultTokenHoldsASignedSealAndAWorkingKey) {
  sealmaker::TokenSpec s = spec();
  sealmaker::TokenResult r = make(s);
  TokenReader t(lib);
  ASSERT_EQ(t.devices, std::vector<std::string>{"SoftKey01"});
  EXPECT_EQ(t.files, (std::vector<std::string>{"PIC1", "PIC2", "PIC3"}));
  // A slot without a seal is still a file: a header with length 0, the four octets after it, and
  // no data.
  EXPECT_EQ(t.read("PIC2"), Bytes(8, 0));
  EXPECT_EQ(t.read("PIC3"), Bytes(8, 0));

  Bytes pic1 = t.read("PIC1");
  // These two are assertions because the iterators below reach eight octets into `pic1`, which
  // must not be done on a shorter or empty result.
  ASSERT_EQ(t.declared("PIC1"), r.seal.size());
  ASSERT_EQ(pic1.size(), r.seal.size() + 8);
  EXPECT_EQ(Bytes(pic1.begin() + 4, pic1.begin() + 8), Bytes(4, 0));
  EXPECT_EQ(Bytes(pic1.begin() + 8, pic1.end()), r.seal);
  EXPECT_LE(r.seal.size(), sealmaker::kSealSlot);

  const unsigned char* p = r.seal.data();
  // The decoder moves `p`, not the buffer, so `r.seal` can be used again afterwards. The smart
  // pointer owns the decoded tree, and `info` below points into it.
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(r.seal.size())));
  ASSERT_TRUE(seal);
  const MYSES_SealInfo* info = seal->esealInfo;
  EXPECT_EQ(text(info->esID), "S1");
  EXPECT_EQ(text(info->property->name), "测试合同专用章");
  EXPECT_EQ(ASN1_INTEGER_get(info->property->type), 1);
  EXPECT_EQ(text(info->picture->type), "png");
  EXPECT_EQ(octets(info->picture->data), r.picture);
  // The count is asserted first, since element 0 is dereferenced on the next line.
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(info->property->certList), 1);
  EXPECT_EQ(octets(sk_ASN1_OCTET_STRING_value(info->property->certList, 0)), r.signerCert);
  EXPECT_EQ(octets(seal->signInfo->cert), r.makerCert);
  char oid[64];
  // The last argument asks for the dotted form, so the result does not depend on whether OpenSSL
  // has a name for this algorithm, SM2 signing with SM3.
  OBJ_obj2txt(oid, sizeof oid, seal->signInfo->signatureAlgorithm, 1);
  EXPECT_STREQ(oid, "1.2.156.10197.1.501");
  // Thirteen characters is a UTCTime, YYMMDDhhmmssZ. The V4 layout has fifteen, with a four-digit
  // year.
  ASSERT_EQ(text(info->property->validStart).size(), 13u);
  EXPECT_EQ(text(info->property->validEnd).back(), 'Z');

  // The maker's signature is DER, as real seal makers write it, and verifies
  // with the maker certificate's key.
  testpki::X509Ptr maker = testpki::certFromDer(r.makerCert);
  ASSERT_TRUE(maker);
  const Bytes makerValue = octets(seal->signInfo->signData);
  EXPECT_EQ(myasn1::bitsLeft(seal->signInfo->signData), 0);
  ASSERT_TRUE(isStrictDer(makerValue)) << makerValue.size() << " octets";
  // verifyMessage takes the bare 64 octets r||s, so the DER value is converted first. The signed
  // content is rebuilt from the decoded seal, which also ties the signature to the parts checked
  // above.
  EXPECT_TRUE(testpki::verifyMessage(X509_get0_pubkey(maker.get()), makerSignedContent(seal.get()),
                                     testpki::derToRaw(makerValue)));
  // The signer certificate is issued by the maker.
  testpki::X509Ptr signer = testpki::certFromDer(r.signerCert);
  ASSERT_TRUE(signer);
  // (with the SM2 identifier the certificates are signed with, which OpenSSL does not assume)
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  ASSERT_TRUE(id != nullptr && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(testpki::kSm2Id), 16));
  // The certificate takes ownership of `id`, which is why it is not freed here. This must come
  // before X509_verify, which uses the identifier when it computes the SM2 digest.
  X509_set0_distinguishing_id(signer.get(), id);
  // Compared with 1, not tested for truth: the function returns a negative number on an error, and
  // that would count as true.
  EXPECT_EQ(X509_verify(signer.get(), X509_get0_pubkey(maker.get())), 1);

  // The container holds the signer certificate and its key signs after the PIN.
  HCONTAINER con = nullptr;
  ULONG left = 0;
  // The PIN comes before any use of the private key. After a correct PIN the full count of five
  // tries from spec() is expected.
  ASSERT_EQ(lib.SKF_VerifyPIN(t.app, SKF_USER_PIN, cstr("97531135"), &left), SAR_OK);
  EXPECT_EQ(left, 5u);
  ASSERT_EQ(lib.SKF_OpenContainer(t.app, cstr("SealSigner"), &con), SAR_OK);
  Bytes cert(4096);
  ULONG len = static_cast<ULONG>(cert.size());
  // `len` goes in as the room available and comes back as the size of the certificate, so the
  // buffer is cut to it before the comparison.
  ASSERT_EQ(lib.SKF_ExportCertificate(con, SKF_TRUE, cert.data(), &len), SAR_OK);
  cert.resize(len);
  EXPECT_EQ(cert, r.signerCert);
  ECCPUBLICKEYBLOB blob{};
  ULONG blobLen = sizeof blob;
  ASSERT_EQ(lib.SKF_ExportPublicKey(con, SKF_TRUE, reinterpret_cast<BYTE*>(&blob), &blobLen), SAR_OK);
  HANDLE hash = nullptr;
  // With a public key and an identifier, the SM2 preparation is hashed in front of the message, so
  // `digest` is not the plain SM3 of the three letters. ECCSignData signs the digest as given,
  // while verifyMessage starts from the message itself. Both sides must therefore use the same key
  // and identifier.
  ASSERT_EQ(lib.SKF_DigestInit(t.dev, SGD_SM3, &blob, reinterpret_cast<unsigned char*>(cstr("1234567812345678")), 16,
                               &hash),
            SAR_OK);
  Bytes msg = {'d', 'o', 'c'};
  BYTE digest[32];
  len = sizeof digest;
  ASSERT_EQ(lib.SKF_Digest(hash, msg.data(), 3, digest, &len), SAR_OK);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(lib.SKF_ECCSignData(con, digest, 32, &sig), SAR_OK);
  Bytes rs(64);
  // The r and s fields are 64 octets wide and hold their 32-octet numbers right-aligned, so the
  // values start at offset 32. Joined, they form the 64 octets that verifyMessage expects.
  memcpy(rs.data(), sig.r + 32, 32);
  memcpy(rs.data() + 32, sig.s + 32, 32);
  EXPECT_TRUE(testpki::verifyMessage(X509_get0_pubkey(signer.get()), msg, rs));
  lib.SKF_CloseHandle(hash);
  lib.SKF_CloseContainer(con);
}

// The container and its key are covered by the default test, so this one keeps to what differs:
// the seal's structure, its time format and the octets the maker signs. At the end it tries the
// conversion of times.
TEST_F(SealMakerTest, V4LayoutIsAGbt38540Seal) {
  sealmaker::TokenSpec s = spec();
  s.layout = sealmaker::SealLayout::V4;
  s.seal.validEnd = "20351231235959Z";
  sealmaker::TokenResult r = make(s);
  TokenReader t(lib);
  Bytes pic1 = t.read("PIC1");
  ASSERT_EQ(t.declared("PIC1"), r.seal.size());
  EXPECT_EQ(Bytes(pic1.begin() + 8, pic1.end()), r.seal);

  const unsigned char* p = r.seal.data();
  MYSESealV4Ptr seal(d2i_MYSESealV4(nullptr, &p, static_cast<long>(r.seal.size())));
  ASSERT_TRUE(seal);
  const MYSES_SealInfoV4* info = seal->eSealInfo;
  EXPECT_EQ(ASN1_INTEGER_get(info->header->version), 4);
  EXPECT_EQ(text(info->header->iid), "ES");
  EXPECT_EQ(text(info->esID), "S1");
  EXPECT_EQ(text(info->property->name), "测试合同专用章");
  EXPECT_EQ(ASN1_INTEGER_get(info->property->certListType), 1);
  // The wrapper owns the list that v4Certs returns, separately from the seal itself.
  MYSES_CertInfoListV4Ptr certs(myasn1::v4Certs(info->property));
  ASSERT_TRUE(certs);
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(certs.get()), 1);
  EXPECT_EQ(octets(sk_ASN1_OCTET_STRING_value(certs.get(), 0)), r.signerCert);
  // Both the tag and the text are checked: fifteen characters under a UTCTime tag would otherwise
  // pass unnoticed.
  for (const ASN1_TIME* time : {info->property->createDate, info->property->validStart, info->property->validEnd}) {
    EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_GENERALIZEDTIME);
    ASSERT_EQ(text(time).size(), 15u);
    EXPECT_EQ(text(time).back(), 'Z');
  }
  EXPECT_EQ(text(info->property->validEnd), "20351231235959Z");
  EXPECT_EQ(octets(info->picture->data), r.picture);
  EXPECT_EQ(octets(seal->cert), r.makerCert);
  EXPECT_EQ(info->extDatas, nullptr);

  // The maker signs the DER of eSealInfo as it lies in the seal, with a DER
  // value; found here with OpenSSL's own TLV reader.
  const unsigned char* q = r.seal.data();
  long len = 0;
  int tag = 0, cls = 0;
  // The return value must be exactly the constructed flag: a parse error or an indefinite length
  // sets further bits. This call steps over the outer header only, so `q` then stands on the first
  // octet of eSealInfo.
  ASSERT_EQ(ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(r.seal.size())), V_ASN1_CONSTRUCTED);
  const unsigned char* infoStart = q;
  // Now `q` is behind the inner header and `len` counts only the contents, so the signed range
  // runs from `infoStart` to `q + len`, header included. With a four-octet header and 300 octets
  // of contents that is 304 octets. Leaving out the header would make the signature check fail.
  ASSERT_EQ(ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(r.seal.size())), V_ASN1_CONSTRUCTED);
  const Bytes signedInfo(infoStart, q + len);
  const Bytes value = octets(seal->signedValue);
  ASSERT_TRUE(isStrictDer(value));
  testpki::X509Ptr maker = testpki::certFromDer(r.makerCert);
  ASSERT_TRUE(maker);
  EXPECT_TRUE(testpki::verifyMessage(X509_get0_pubkey(maker.get()), signedInfo, testpki::derToRaw(value)));

  // UTCTime texts are widened; other texts are refused.
  s.replace = true;
  // The two dates lie on either side of the UTCTime turning point: years 00 to 49 belong to 20xx
  // and 50 to 99 to 19xx. So 49 becomes 2049 and 51 becomes 1951. `replace` is needed because the
  // device exists from the first half of the test.
  s.seal.validStart = "491231000000Z";
  s.seal.validEnd = "510101000000Z";
  r = make(s);
  p = r.seal.data();
  // The reset frees the first seal, and `info` above pointed into it, so from here on the fields
  // are reached through `seal` again.
  seal.reset(d2i_MYSESealV4(nullptr, &p, static_cast<long>(r.seal.size())));
  ASSERT_TRUE(seal);
  EXPECT_EQ(text(seal->eSealInfo->property->validStart), "20491231000000Z");
  EXPECT_EQ(text(seal->eSealInfo->property->validEnd), "19510101000000Z");
  s.seal.validEnd = "2035-12-31";
  std::string error;
  EXPECT_FALSE(sealmaker::createToken(s, nullptr, &error));
  EXPECT_NE(error.find("GeneralizedTime"), std::string::npos) << error;
}

// Samples single pixels instead of comparing with a stored image, so small differences in fonts or
// smoothing do not matter. The colour limits are loose for the same reason.
TEST_F(SealMakerTest, PictureIsARoundRedSeal) {
  sealmaker::Bytes png = sealmaker::renderSealPicture("测试专用章", 200);
  QImage image;
  ASSERT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  EXPECT_EQ(image.width(), 200);
  EXPECT_EQ(image.height(), 200);
  // In a square of 200 the point (2, 2) is about 139 pixels from the centre, well outside a circle
  // of radius 100.
  EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0) << "corners stay transparent";
  QRgb centre = image.pixel(100, 100);  // the star
  EXPECT_GT(qRed(centre), 150);
  EXPECT_LT(qGreen(centre), 60);
  QRgb rim = image.pixel(100, 5);  // on the ring
  EXPECT_GT(qRed(rim), 150);
  // A size too small to draw gives an empty result, not a tiny picture.
  EXPECT_TRUE(sealmaker::renderSealPicture("x", 8).empty());
  // The name is drawn: another name gives another picture.
  EXPECT_NE(sealmaker::renderSealPicture("甲", 200), sealmaker::renderSealPicture("乙", 200));
}

// One loop runs all cases: `set` changes a fresh valid spec, the token is made, and `check` reads
// it back. The given key, certificate and seal are declared before the table because its lambdas
// capture them by reference.
TEST_F(SealMakerTest, LayoutOptions) {
  // A caller's own signer, as the test PKI fixtures hand it over.
  testpki::PkeyPtr givenKey = testpki::generateKey();
  ASSERT_TRUE(givenKey);
  testpki::CertSpec givenSpec;
  givenSpec.commonName = "Given Signer";
  testpki::X509Ptr givenX509 = testpki::makeSelfSigned(givenKey.get(), givenSpec);
  ASSERT_TRUE(givenX509);
  const Bytes givenCert = testpki::certDer(givenX509.get());
  // Not a real seal, so the case that uses it also shows that a given seal is stored octet for
  // octet without having to decode as one.
  const Bytes givenSeal = {0x30, 0x03, 0x02, 0x01, 0x07};
  struct Case {
    const char* what;
    std::function<void(sealmaker::TokenSpec&)> set;
    // An ASSERT inside a check leaves only that lambda; the loop goes on with the next case.
    std::function<void(TokenReader&, const sealmaker::TokenResult&)> check;
  };
  const std::vector<Case> cases = {
      {"two devices", [](sealmaker::TokenSpec& s) { s.devices = {"KEY-A", "KEY-B"}; },
       [](TokenReader& t, const sealmaker::TokenResult&) {
         EXPECT_EQ(t.devices, (std::vector<std::string>{"KEY-A", "KEY-B"}));
       }},
      {"no PIC1", [](sealmaker::TokenSpec& s) { s.files[0].present = false; s.sealIn = 2; },
       [](TokenReader& t, const sealmaker::TokenResult& r) {
         // The seal had to move along with the removal, since a spec whose seal file is left out
         // is refused. `files` counts from 0 and `sealIn` from 1, so `files[0]` is PIC1 and
         // `sealIn = 2` is PIC2.
         EXPECT_EQ(t.files, (std::vector<std::string>{"PIC2", "PIC3"}));
         EXPECT_EQ(t.declared("PIC2"), r.seal.size());
       }},
      {"PIC2 missing", [](sealmaker::TokenSpec& s) { s.files[1].present = false; },
       [](TokenReader& t, const sealmaker::TokenResult&) {
         EXPECT_EQ(t.files, (std::vector<std::string>{"PIC1", "PIC3"}));
       }},
      {"PIC3 missing", [](sealmaker::TokenSpec& s) { s.files[2].present = false; },
       [](TokenReader& t, const sealmaker::TokenResult&) {
         EXPECT_EQ(t.files, (std::vector<std::string>{"PIC1", "PIC2"}));
       }},
      {"given lengths",
       [](sealmaker::TokenSpec& s) {
         // A declared length replaces only the number in the header. The values need not match the
         // data: PIC2 holds none and still declares 100.
         s.files[0].declaredLength = 56313;
         s.files[1].declaredLength = 100;
         s.files[2].declaredLength = 0xFFFFFFFFu;
       },
       [](TokenReader& t, const sealmaker::TokenResult& r) {
         EXPECT_EQ(t.declared("PIC1"), 56313u);
         EXPECT_EQ(t.read("PIC1").size(), r.seal.size() + 8) << "the data stays as it is";
         EXPECT_EQ(t.declared("PIC2"), 100u);
         EXPECT_EQ(t.declared("PIC3"), 0xFFFFFFFFu);
       }},
      {"extra files", [](sealmaker::TokenSpec& s) { s.extraFiles = {{"AAA", {1, 2}}, {"PIC10", {3}}}; },
       [](TokenReader& t, const sealmaker::TokenResult&) {
         // The names come back in octet order, so PIC10 stands between PIC1 and PIC2. As an extra
         // file it must neither replace PIC1 nor be taken for it.
         EXPECT_EQ(t.files, (std::vector<std::string>{"AAA", "PIC1", "PIC10", "PIC2", "PIC3"}));
         EXPECT_EQ(t.read("AAA"), (Bytes{1, 2}));
       }},
      {"seal in PIC3", [](sealmaker::TokenSpec& s) { s.sealIn = 3; },
       [](TokenReader& t, const sealmaker::TokenResult& r) {
         // PIC1 is still present, as an empty slot with length 0; moving the seal does not remove
         // the file.
         EXPECT_EQ(t.declared("PIC1"), 0u);
         EXPECT_EQ(t.declared("PIC3"), r.seal.size());
       }},
      {"given signer and seal",
       [&](sealmaker::TokenSpec& s) {
         // The identity holds the bare key pointer, so `givenKey` has to stay alive while the
         // token is made. The single octet 9 stands where the maker's certificate goes and is
         // expected back unchanged.
         s.identity = sealmaker::GivenIdentity{givenKey.get(), givenCert, {9}, givenSeal};
       },
       [&](TokenReader& t, const sealmaker::TokenResult& r) {
         EXPECT_EQ(r.signerCert, givenCert);
         EXPECT_EQ(r.makerCert, Bytes{9});
         EXPECT_EQ(r.seal, givenSeal);
         EXPECT_EQ(t.files, (std::vector<std::string>{"PIC1", "PIC2", "PIC3"}));
         const Bytes pic1 = t.read("PIC1");
         ASSERT_EQ(pic1.size(), givenSeal.size() + 8);
         EXPECT_EQ(t.declared("PIC1"), givenSeal.size());
         EXPECT_EQ(Bytes(pic1.begin() + 8, pic1.end()), givenSeal);
       }},
      {"given signer, no seal: only the extra files, in order",
       [&](sealmaker::TokenSpec& s) {
         s.identity = sealmaker::GivenIdentity{givenKey.get(), givenCert, {}, {}};
         s.extraFiles = {{"ZZZ", {1}}, {"AAA", {2}}};
       },
       [&](TokenReader& t, const sealmaker::TokenResult&) {
         // The extra files were given with ZZZ first, yet the listing is sorted. No PIC file
         // appears, not even an empty slot, when the given identity has no seal.
         EXPECT_EQ(t.files, (std::vector<std::string>{"AAA", "ZZZ"}));
         EXPECT_EQ(t.read("ZZZ"), (Bytes{1}));
       }},
      {"unplugged", [](sealmaker::TokenSpec& s) { s.unplugged = {"SoftKey01"}; },
       [](TokenReader& t, const sealmaker::TokenResult&) { EXPECT_TRUE(t.devices.empty()); }},
      {"maker signature r||s", [](sealmaker::TokenSpec& s) { s.makerSignature = sealmaker::ValueForm::Rs64; },
       [](TokenReader&, const sealmaker::TokenResult& r) {
         const unsigned char* p = r.seal.data();
         MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(r.seal.size())));
         ASSERT_TRUE(seal);
         testpki::X509Ptr maker = testpki::certFromDer(r.makerCert);
         ASSERT_TRUE(maker);
         const Bytes value = octets(seal->signInfo->signData);
         // Two numbers of 32 octets each, without DER framing, so the value goes to verifyMessage
         // without derToRaw.
         ASSERT_EQ(value.size(), 64u);
         EXPECT_TRUE(testpki::verifyMessage(X509_get0_pubkey(maker.get()), makerSignedContent(seal.get()), value));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses the same store path and mostly the same device name. Without this, the second
    // one would be refused because "SoftKey01" exists, and devices of earlier cases would show up
    // in the listings.
    std::filesystem::remove_all(store());
    sealmaker::TokenSpec s = spec();
    c.set(s);
    sealmaker::TokenResult r = make(s);
    // Made after the token, because the constructor reads the lists at once. It is destroyed at
    // the end of each round, before the next one removes the store.
    TokenReader t(lib);
    c.check(t, r);
  }
}

// The first token is there for the "device exists" case to collide with. The other cases name a
// different device, so that each is refused for its own reason and not for the existing one.
TEST_F(SealMakerTest, BadSpecsAreRefusedAndLeaveNothing) {
  make(spec());
  struct Case {
    const char* what;
    std::function<void(sealmaker::TokenSpec&)> set;
  };
  const std::vector<Case> cases = {
      {"device exists", [](sealmaker::TokenSpec&) {}},
      {"no PIN", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.pin.clear(); }},
      {"bad device name", [](sealmaker::TokenSpec& s) { s.devices = {"../x"}; }},
      {"bad application name", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.application = "a/b"; }},
      {"bad file name", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.extraFiles = {{"..", {}}}; }},
      {"seal file left out", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.files[0].present = false; }},
      {"no retries", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.maxRetries = 0; }},
      {"given signer without a key",
       [](sealmaker::TokenSpec& s) {
         s.devices = {"NEW"};
         s.identity = sealmaker::GivenIdentity{nullptr, {1}, {}, {}};
       }},
      {"not a UTCTime", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.seal.validStart = "20250101000000Z"; }},
      {"validity past 2049", [](sealmaker::TokenSpec& s) { s.devices = {"NEW"}; s.seal.validDays = 9000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sealmaker::TokenSpec s = spec();
    c.set(s);
    std::string error;
    EXPECT_FALSE(sealmaker::createToken(s, nullptr, &error));
    EXPECT_FALSE(error.empty());
    // Refusal must also be free of leftovers: a half-made device directory would block a later
    // attempt under that name.
    EXPECT_FALSE(std::filesystem::exists(store() + "/NEW"));
  }
  sealmaker::TokenSpec again = spec();
  // The same spec that was refused in the first case is accepted once replacing is asked for.
  again.replace = true;
  make(again);
}

TEST_F(SealMakerTest, SingleStepsAddToAnExistingStore) {
  make(spec());
  std::string error;
  ASSERT_TRUE(sealmaker::putFile(store(), "SoftKey01", "SealApp", "LATER", {1, 2, 3}, &error)) << error;
  ASSERT_TRUE(sealmaker::putFile(store(), "SoftKey01", "SealApp", "LATER", {4, 5}, &error)) << error;  // replaced
  {
    // The block closes the reader's handles before the store changes again.
    TokenReader t(lib);
    EXPECT_NE(std::find(t.files.begin(), t.files.end(), "LATER"), t.files.end());
    EXPECT_EQ(t.read("LATER"), (Bytes{4, 5}));
  }

  // A device with no application, then one with two: the token lists what the steps made.
  ASSERT_TRUE(sealmaker::addDevice(store(), "BARE", false, &error)) << error;
  // Plain SKF calls from here on, not a TokenReader: that would open the first name listed, and
  // with "BARE" in front of "SoftKey01" it would find a device without an application.
  char list[256] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, list, &size), SAR_OK);
  EXPECT_EQ(splitNames(list, size), (std::vector<std::string>{"BARE", "SoftKey01"}));
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(lib.SKF_ConnectDev(cstr("BARE"), &dev), SAR_OK);
  size = sizeof list;
  ASSERT_EQ(lib.SKF_EnumApplication(dev, list, &size), SAR_OK);
  EXPECT_TRUE(splitNames(list, size).empty());
  for (const char* app : {"A1", "A2"})
    ASSERT_TRUE(sealmaker::addApplication(store(), "BARE", app, "13579", 3, &error)) << error;
  // The device handle is still the one opened while "BARE" was empty, so this also checks that a
  // new listing shows applications added after connecting.
  size = sizeof list;
  ASSERT_EQ(lib.SKF_EnumApplication(dev, list, &size), SAR_OK);
  EXPECT_EQ(splitNames(list, size), (std::vector<std::string>{"A1", "A2"}));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(lib.SKF_OpenApplication(dev, cstr("A2"), &app), SAR_OK);
  ULONG retries = 0;
  EXPECT_EQ(lib.SKF_VerifyPIN(app, SKF_USER_PIN, cstr("13579"), &retries), SAR_OK);
  lib.SKF_CloseApplication(app);
  lib.SKF_DisConnectDev(dev);

  struct Case {
    const char* what;
    std::function<bool(std::string*)> step;
  };
  const std::string st = store();
  // Each entry spoils one argument and keeps the others usable, so the refusal can be put down to
  // that argument. They run in order against the state left above, where "BARE" holds A1 and A2
  // but no A3.
  const std::vector<Case> refused = {
      {"device exists", [&](std::string* e) { return sealmaker::addDevice(st, "BARE", false, e); }},
      {"bad device name", [&](std::string* e) { return sealmaker::addDevice(st, "../x", false, e); }},
      {"application exists", [&](std::string* e) { return sealmaker::addApplication(st, "BARE", "A1", "1", 3, e); }},
      {"no such device", [&](std::string* e) { return sealmaker::addApplication(st, "NONE", "A1", "1", 3, e); }},
      {"bad application name", [&](std::string* e) { return sealmaker::addApplication(st, "BARE", "", "1", 3, e); }},
      {"no PIN", [&](std::string* e) { return sealmaker::addApplication(st, "BARE", "A3", "", 3, e); }},
      {"no retries", [&](std::string* e) { return sealmaker::addApplication(st, "BARE", "A3", "1", 0, e); }},
      {"no such application", [&](std::string* e) { return sealmaker::putFile(st, "BARE", "A3", "F", {}, e); }},
      {"file name too long",
       [&](std::string* e) { return sealmaker::putFile(st, "BARE", "A1", std::string(32, 'F'), {}, e); }},
      {"file name with a slash", [&](std::string* e) { return sealmaker::putFile(st, "BARE", "A1", "a/b", {}, e); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(c.step(&why));
    EXPECT_FALSE(why.empty());
  }
  // Three of the refused steps name A3 and one names NONE, so neither directory may have been
  // created on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(store() + "/BARE/A3"));
  EXPECT_FALSE(std::filesystem::exists(store() + "/NONE"));
}

// ---- the command ----

struct ToolRun {
  // -1 means the command was not run or did not exit by itself, for example when a signal ended
  // it. 127 means the child could not open its output file or start the tool.
  int status = -1;
  // Standard output and standard error together, in the order they were written.
  std::string out;
};

// Runs sealtool with the given environment additions and standard input.
ToolRun sealtool(const std::vector<std::string>& args, const std::string& input, const std::string& pinEnv) {
  // The process id keeps test programs that run side by side from writing into each other's file.
  std::string outPath = std::filesystem::temp_directory_path() / ("sealtool-out-" + std::to_string(getpid()));
  int in[2];
  if (pipe(in) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child must not keep the writing end open, or the tool would hold its own input open and
    // never see its end.
    close(in[1]);
    dup2(in[0], 0);
    FILE* out = fopen(outPath.c_str(), "w");
    if (out == nullptr) _exit(127);
    // Both outputs are duplicates of one open file and share its position, so messages follow each
    // other and do not overwrite.
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    if (pinEnv.empty())
      unsetenv("SEALTOOL_PIN");
    else
      setenv("SEALTOOL_PIN", pinEnv.c_str(), 1);
    // The pointers lead into `args`, which stays unchanged until execv. The list has to end with a
    // null pointer.
    std::vector<char*> argv = {cstr(SEALTOOL_PATH)};
    for (const std::string& a : args) argv.push_back(cstr(a.c_str()));
    argv.push_back(nullptr);
    execv(SEALTOOL_PATH, argv.data());
    // Reached only when execv fails. _exit ends the child at once; returning would run the
    // remaining tests a second time in the copy, and exit would run the parent's cleanup handlers.
    _exit(127);
  }
  close(in[0]);
  // Written in one go before waiting. The longest input in these tests is 301 octets, which fits
  // into the pipe's buffer, so the write does not have to wait for the tool to read.
  ssize_t n = write(in[1], input.data(), input.size());
  (void)n;
  // Closing marks the end of the input. It has to happen before waitpid, or a tool that reads to
  // the end and a parent that waits for it would block each other.
  close(in[1]);
  ToolRun r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(outPath);
  r.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::filesystem::remove(outPath);
  return r;
}

class SealToolTest : public TokenTest {};

// Follows one token from the command line to the SKF functions and on to the `show` output, then
// adds two devices with the other signature form and the other layout. The helper files lie beside
// the store, not in it, so they are not mistaken for devices.
TEST_F(SealToolTest, CreateThenShow) {
  std::string sealPath = store() + "/../seal.der";
  std::string notePath = store() + "/../note";
  // The temporary stream is closed at the end of this statement, so the note is complete on disk
  // before the tool reads it.
  std::ofstream(notePath) << "note";
  ToolRun made = sealtool({"create", "--store", store(), "--device", "UK1", "--seal-id", "S1", "--seal-name", "合同章",
                       "--seal-type", "2", "--no-pic3", "--length", "PIC2=7", "--extra-file", "NOTE=" + notePath,
                       "--seal-out", sealPath},
                      "", "13572468");
  ASSERT_EQ(made.status, 0) << made.out;
  Bytes seal;
  {
    std::ifstream f(sealPath, std::ios::binary);
    seal.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(seal.empty());

  TokenReader t(lib);
  EXPECT_EQ(t.devices, std::vector<std::string>{"UK1"});
  EXPECT_EQ(t.files, (std::vector<std::string>{"NOTE", "PIC1", "PIC2"}));
  // Only the number in the header was set; `show` below must still report eight bytes for this
  // file.
  EXPECT_EQ(t.declared("PIC2"), 7u);
  EXPECT_EQ(t.read("NOTE"), (Bytes{'n', 'o', 't', 'e'}));
  Bytes pic1 = t.read("PIC1");
  EXPECT_EQ(Bytes(pic1.begin() + 8, pic1.end()), seal);
  ULONG left = 0;
  EXPECT_EQ(lib.SKF_VerifyPIN(t.app, SKF_USER_PIN, cstr("13572468"), &left), SAR_OK);

  // Neither a PIN variable nor any input is given, so listing a token must work without the PIN.
  ToolRun shown = sealtool({"show", "--store", store()}, "", "");
  ASSERT_EQ(shown.status, 0) << shown.out;
  for (const char* want : {"device UK1", "application SealApp", "file PIC1", "file PIC2, 8 bytes, seal length 7",
                           "seal id S1, name 合同章, type 2", "maker signature DER", "container SealSigner",
                           "CN=Test Signer"}) {
    EXPECT_NE(shown.out.find(want), std::string::npos) << want << "\n" << shown.out;
  }
  // The PIN must not turn up in what either command prints, on standard output or standard error.
  EXPECT_EQ(shown.out.find("13572468"), std::string::npos);
  EXPECT_EQ(made.out.find("13572468"), std::string::npos);

  made = sealtool({"create", "--store", store(), "--device", "UK2", "--maker-signature", "rs64"}, "", "13572468");
  ASSERT_EQ(made.status, 0) << made.out;
  made = sealtool({"create", "--store", store(), "--device", "UK3", "--seal-layout", "v4", "--seal-id", "S4",
                   "--valid-end", "20401231235959Z"},
                  "", "13572468");
  ASSERT_EQ(made.status, 0) << made.out;
  // Lists all three devices at once, so the texts for UK2 and UK3 are looked for in the same
  // output.
  shown = sealtool({"show", "--store", store()}, "", "");
  EXPECT_NE(shown.out.find("maker signature r||s"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("V4 seal id S4, name 测试专用章, type 1, valid "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("to 20401231235959Z, holders 1, maker signature DER"), std::string::npos) << shown.out;
}

// Keys and certificates of the administrator's own PKI (made with the OpenSSL
// command line): the token's pair is the signer's, the seal is the maker's.
TEST_F(SealToolTest, KeysAndCertificatesFromFiles) {
  const support::CliPki& pki = support::cliPki();
  ASSERT_FALSE(pki.dir.empty());
  const std::string sealPath = store() + "/../own-seal.der";
  ToolRun made = sealtool({"create", "--store", store(), "--signer-key", pki.path("signer.key"), "--signer-cert",
                           pki.path("signer.pem"), "--maker-key", pki.path("maker.key"), "--maker-cert",
                           pki.path("maker.pem"), "--seal-out", sealPath},
                          "", "13572468");
  ASSERT_EQ(made.status, 0) << made.out;
  Bytes sealDer;
  {
    std::ifstream f(sealPath, std::ios::binary);
    sealDer.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const unsigned char* p = sealDer.data();
  MYSESealPtr seal(d2i_MYSESeal(nullptr, &p, static_cast<long>(sealDer.size())));
  ASSERT_TRUE(seal);
  EXPECT_EQ(octets(seal->signInfo->cert), pki.cert("maker"));
  ASSERT_EQ(sk_ASN1_OCTET_STRING_num(seal->esealInfo->property->certList), 1);
  EXPECT_EQ(octets(sk_ASN1_OCTET_STRING_value(seal->esealInfo->property->certList, 0)), pki.cert("signer"));
  // The signature is checked against the maker's key file itself, not against the certificate in
  // the seal, so it shows that the given key was the one that signed.
  testpki::PkeyPtr makerKey = pki.key("maker");
  EXPECT_TRUE(testpki::verifyMessage(makerKey.get(), makerSignedContent(seal.get()),
                                     testpki::derToRaw(octets(seal->signInfo->signData))));

  TokenReader t(lib);
  ULONG left = 0;
  HCONTAINER con = nullptr;
  ASSERT_EQ(lib.SKF_VerifyPIN(t.app, SKF_USER_PIN, cstr("13572468"), &left), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenContainer(t.app, cstr("SealSigner"), &con), SAR_OK);
  Bytes cert(4096);
  ULONG len = static_cast<ULONG>(cert.size());
  ASSERT_EQ(lib.SKF_ExportCertificate(con, SKF_TRUE, cert.data(), &len), SAR_OK);
  cert.resize(len);
  EXPECT_EQ(cert, pki.cert("signer"));
  lib.SKF_CloseContainer(con);

  // Only the maker's pair: a new signer, issued by that maker.
  made = sealtool({"create", "--store", store(), "--device", "UK2", "--maker-key", pki.path("maker.key"),
                   "--maker-cert", pki.path("maker.pem")},
                  "", "13572468");
  EXPECT_EQ(made.status, 0) << made.out;

  // `why` is a part of the message expected for that line. It keeps a case from passing because
  // the tool failed for some other reason.
  struct Bad {
    std::vector<std::string> args;
    std::string why;
  } bad[] = {
      {{"--signer-key", pki.path("signer.key")}, "give both or neither"},
      {{"--maker-cert", pki.path("maker.pem")}, "give both or neither"},
      {{"--signer-key", pki.path("signer.key"), "--signer-cert", pki.path("maker.pem")}, "is not that of"},
      {{"--maker-key", pki.path("root.pem"), "--maker-cert", pki.path("maker.pem")}, "cannot read the maker's PEM key"},
      {{"--maker-key", pki.path("maker.key"), "--maker-cert", pki.path("inter.crl")}, "PEM certificate"},
  };
  for (const Bad& b : bad) {
    // A name not used before, so an existing device cannot be the cause of the refusal and the
    // final check can look for its directory.
    std::vector<std::string> args = {"create", "--store", store(), "--device", "UK9"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    ToolRun r = sealtool(args, "", "13572468");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(b.why), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(store() + "/UK9"));
  }
}

// Covers the ways a PIN may arrive: as an argument it is a usage error with status 2, missing
// altogether it is a failure with status 1, and as a line on standard input it works.
TEST_F(SealToolTest, PinFromStandardInputNeverFromArguments) {
  ToolRun r = sealtool({"create", "--store", store(), "--pin", "123456"}, "", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("not taken from the command line"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(store() + "/SoftKey01"));

  r = sealtool({"create", "--store", store()}, "", "");
  EXPECT_EQ(r.status, 1) << "no PIN at all";

  r = sealtool({"create", "--store", store()}, "24682468\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  TokenReader t(lib);
  ULONG left = 0;
  // Verifying without the line break succeeds, so the break was cut off and did not become part of
  // the PIN.
  EXPECT_EQ(lib.SKF_VerifyPIN(t.app, SKF_USER_PIN, cstr("24682468"), &left), SAR_OK);
}

TEST_F(SealToolTest, BadArgumentsAreRefused) {
  // A usable PIN is in the environment, so a missing one cannot be the reason for the refusal.
  // None of these lines names a store; they have to fail while the arguments are being read.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"create", "--seal-in", "PIC4"}, {"create", "--length", "PIC1"},
           {"create", "--retries", "0"}, {"create", "--device"}, {"show", "--bogus"},
           {"create", "--maker-signature", "DER64"}, {"create", "--seal-layout", "v2"}}) {
    ToolRun r = sealtool(args, "", "123456");
    // The first case has no arguments at all, so `args[0]` may be read only after the test for an
    // empty list.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << "\n" << r.out;
  }
  // The line itself is well formed; only the device name is refused, when the token is to be made.
  // That gives status 1, not the 2 of a usage error.
  ToolRun r = sealtool({"create", "--store", store(), "--device", "../up"}, "", "123456");
  EXPECT_EQ(r.status, 1) << r.out;
}

// A PIN that the seal plug-in (or the service's dialog before it) would
// refuse makes no token: it could never sign. The reason is given.
TEST_F(SealToolTest, PinsThePluginRefusesMakeNoToken) {
  // The lengths 5 and 49 are accepted, while 4 and 50 are refused, which fixes both ends of the
  // range. The other entries deal with the characters and the reserved word.
  const struct {
    std::string pin;
    const char* reason;  // null: accepted
  } cases[] = {
      {"12", "fewer than 5 characters"},
      {"1234", "fewer than 5 characters"},
      {"12345", nullptr},
      {std::string(49, '7'), nullptr},
      {std::string(50, '7'), "more than 49 characters"},
      {"abUSERCANCELEDcd", "USERCANCELED"},
      {"usercanceled", nullptr},  // the plug-in's test is case-sensitive
      {"pin 1 2 3", nullptr},     // spaces are typed and passed on
      {"密码12345", "printable ASCII"},
      {"caf\xc3\xa9s", "printable ASCII"},
      {"abc\tdef", "printable ASCII"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    // The number grows only when a token is made, so refused PINs try the next free name. After
    // 12345 and the 49 sevens, UK1 and UK2 exist; the next two PINs try UK3, which must stay
    // missing until "usercanceled" makes it.
    const std::string device = "UK" + std::to_string(made + 1);
    // A refused PIN is tried through the environment and then through standard input, so both ways
    // in are held to the same rules.
    for (const bool onStdin : {false, true}) {
      ToolRun r = onStdin ? sealtool({"create", "--store", store(), "--device", device}, c.pin + "\n", "")
                          : sealtool({"create", "--store", store(), "--device", device}, "", c.pin);
      if (c.reason == nullptr) {
        ASSERT_EQ(r.status, 0) << r.out;
        ++made;
        // A second pass would also ask for the device just made and be refused because it exists.
        break;  // made once is enough
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("the PIN is refused: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(store() + "/" + device)) << "a token was made";
    }
  }
  // A line longer than any PIN is refused whole, not cut to a PIN.
  ToolRun r = sealtool({"create", "--store", store(), "--device", "LONG"}, std::string(300, 'x') + "\n", "");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(std::filesystem::exists(store() + "/LONG"));
  // Guards the table itself: exactly the four entries without a reason must have made a token.
  EXPECT_EQ(made, 4);
}

// The conventions of the command line: --help for every command, --version,
// options before or after the command, errors on standard error with a
// pointer to the help, files read only when they are regular files.
TEST_F(SealToolTest, CommandLineConventions) {
  const std::string dir = store() + "/..";
  std::ofstream(dir + "/note") << "note";
  // The expected text is looked for in both outputs together, so a case does not show which of the
  // two it came from.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--version"}, 0, "sealtool 1.0.0"},
      {{"create", "--version"}, 0, "sealtool 1.0.0"},
      {{"--help"}, 0, "Usage: sealtool COMMAND"},
      {{"help"}, 0, "Commands:"},
      {{"help", "show"}, 0, "Usage: sealtool show"},
      {{"create", "--help"}, 0, "--seal-layout L"},
      {{"create", "-h"}, 0, "printable\nASCII"},
      {{"show", "--help"}, 0, "--store DIR"},
      {{"--store", "/nonexistent", "show", "--help"}, 0, "Usage: sealtool show"},
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"create", "--bogus"}, 2, "Try 'sealtool create --help'"},
      {{"show", "extra"}, 2, "unexpected argument 'extra'"},
      {{"create", "--seal-layout"}, 2, "'--seal-layout' needs a value"},
      {{"create", "--seal-layout", "v2"}, 2, "--seal-layout takes v1 or v4"},
      {{"create", "--retries", "0"}, 2, "--retries takes 1 to 255"},
      {{"create", "--picture", "/dev/null"}, 2, "/dev/null: not a regular file"},
      {{"create", "--picture", "/tmp"}, 2, "/tmp: not a regular file"},
      {{"create", "--picture", "/nonexistent.png"}, 2, "/nonexistent.png: No such file or directory"},
      {{"create", "--extra-file", "NOTE=/dev/zero"}, 2, "/dev/zero: not a regular file"},
      {{"create", "--store", store(), "--seal-out", "/nonexistent/seal.der"}, 1, "/nonexistent does not exist"},
      {{"create", "--store", store(), "--cert-out", "/tmp"}, 1, "/tmp: not a regular file"},
      {{"show", "--store", dir + "/note"}, 1, "not a directory"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // The PIN is usable in every case, so lines that are refused fail because of their arguments.
    ToolRun r = sealtool(c.args, "", "13572468");
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << line << "\n" << r.out;
  }
  // The lines with an output path that cannot be used name this store and the default device. They
  // must be refused before anything is written to it.
  EXPECT_FALSE(std::filesystem::exists(store() + "/SoftKey01")) << "no token made by a refused line";

  // Options in any position, the command's own before the command too.
  ToolRun r = sealtool({"--store", store(), "--device", "UK1", "create", "--seal-id", "S9", "--extra-file",
                        "NOTE=" + dir + "/note", "--seal-name=前置章"},
                       "", "13572468");
  ASSERT_EQ(r.status, 0) << r.out;
  r = sealtool({"show", "--store=" + store()}, "", "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("seal id S9, name 前置章"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("device UK1"), std::string::npos) << r.out;
}

}  // namespace
