#include "sealmaker.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>

#include "myasn1.h"
#include "oes_common.h"
#include "store.h"
#include "testpki.h"

namespace sealmaker {
namespace {

// Indexed like spec.files, from 0 to 2, while spec.sealIn counts from 1; hence the sealIn - 1 in
// createToken.
const char* const kSealFiles[3] = {"PIC1", "PIC2", "PIC3"};

// The time in UTC as YYMMDDHHMMSSZ (UTCTime) or, with `fourDigitYear`,
// YYYYMMDDHHMMSSZ (GeneralizedTime).
std::string timeText(std::time_t t, bool fourDigitYear) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The longer form has 15 characters and a terminating zero, so 20 is enough.
  char buf[20];
  strftime(buf, sizeof buf, fourDigitYear ? "%Y%m%d%H%M%SZ" : "%y%m%d%H%M%SZ", &tm);
  return buf;
}
std::string utcTime(std::time_t t) { return timeText(t, false); }
std::string generalizedTime(std::time_t t) { return timeText(t, true); }

// `size` characters: digits, then the letter Z.
bool isTimeText(const std::string& t, size_t size) {
  // The size is compared first, so back() is not reached for an empty text. The first non-digit
  // must be the last character: in "250101000000Z" that is position 12 of 13. This tests the form
  // only, not whether the month or day exists.
  return t.size() == size && t.back() == 'Z' && t.find_first_not_of("0123456789") == size - 1;
}

// 4-byte little-endian data length, 4 bytes not interpreted (0), the data.
Bytes sealFileContent(const Bytes& data, uint32_t declared) {
  // The length goes out lowest byte first: 300 is 0x12C and becomes 2C 01 00 00. declared is
  // separate from data.size() because a TokenSpec may ask for a different length in the header.
  Bytes f(8 + data.size(), 0);
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<unsigned char>(declared >> (8 * i));
  std::copy(data.begin(), data.end(), f.begin() + 8);
  return f;
}

// Returns false so that callers can report and leave in one statement; a null error is allowed and
// drops the text.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Uses the stored length instead of looking for a terminating zero. A null string gives an empty
// text.
std::string asnText(const ASN1_STRING* s) {
  if (s == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string subjectOf(const Bytes& der) {
  testpki::X509Ptr cert = testpki::certFromDer(der);
  if (!cert) return "(not a certificate)";
  // RFC 2253 form with UTF-8 left as it is, so CJK names stay readable.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "(unreadable subject)";
  char* p = nullptr;
  // p points into memory the BIO owns, so the text is copied before bio goes out of scope.
  long n = BIO_get_mem_data(bio.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// How a signature value is written: "r||s" for 64 octets, "DER" for a
// SEQUENCE of two INTEGERs, else its size.
std::string valueForm(const ASN1_BIT_STRING* bits) {
  // The size is tested before the DER form, so 64 octets are reported as r||s without being
  // parsed.
  const Bytes v(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
  if (v.size() == 64) return "r||s";
  if (!testpki::derToRaw(v).empty()) return "DER";
  return std::to_string(v.size()) + " octets";
}

void describeSealFile(std::ostringstream& out, const Bytes& content) {
  if (content.size() < 8) {
    out << " (no header)";
    return;
  }
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | content[static_cast<size_t>(i)];
  out << ", seal length " << len;
  if (len == 0) return;
  if (len > content.size() - 8) {
    out << " (file holds only " << content.size() - 8 << ")";
    return;
  }
  OpenSslErrorMark mark;
  const unsigned char* p = content.data() + 8;
  MYSESealPtr v1(d2i_MYSESeal(nullptr, &p, static_cast<long>(len)));
  p = content.data() + 8;
  MYSESealV4Ptr v4(v1 ? nullptr : d2i_MYSESealV4(nullptr, &p, static_cast<long>(len)));
  if (v1) {
    const MYSES_SealInfo* info = v1->esealInfo;
    const MYSES_ESPropertyInfo* prop = info->property;
    out << "\n        V1 seal id " << asnText(info->esID) << ", name " << asnText(prop->name) << ", type "
        << AsnIntegerToLong(prop->type) << ", valid " << asnText(prop->validStart) << " to "
        << asnText(prop->validEnd) << ", holders " << sk_ASN1_OCTET_STRING_num(prop->certList)
        << ", maker signature " << valueForm(v1->signInfo->signData);
  } else if (v4) {
    const MYSES_SealInfoV4* info = v4->eSealInfo;
    const MYSES_ESPropertyInfoV4* prop = info->property;
    MYSES_CertInfoListV4Ptr certs(myasn1::v4Certs(prop));
    out << "\n        V4 seal id " << asnText(info->esID) << ", name " << asnText(prop->name) << ", type "
        << AsnIntegerToLong(prop->type) << ", valid " << asnText(prop->validStart) << " to "
        << asnText(prop->validEnd) << ", holders "
        << (certs ? std::to_string(sk_ASN1_OCTET_STRING_num(certs.get())) : std::string("as certificate digests"))
        << ", maker signature " << valueForm(v4->signedValue);
  } else {
    out << " (does not decode)";
  }
}

// The fields both seal layouts have, from the TokenSpec and what was made for it.
template <typename SealSpecT>
void commonFields(const TokenSpec& spec, const TokenResult& res, SealSpecT& seal) {
  // Needs res.picture and res.makerCert to be filled already. Times and holders are left to the
  // two callers, because their form differs between the layouts.
  seal.iid = spec.seal.iid;
  seal.version = spec.seal.version;
  seal.vid = spec.seal.vid;
  seal.esID = spec.seal.id;
  seal.type = spec.seal.type;
  seal.name = spec.seal.name;
  seal.pictureType = "png";
  seal.pictureData = res.picture;
  seal.width = spec.seal.width;
  seal.height = spec.seal.height;
  seal.makerCert = res.makerCert;
}

// The GM/T 0031 seal, signed by the maker over SEQUENCE { seal information,
// maker certificate, algorithm }. Empty on failure, with the reason in *error.
Bytes makeSealV1(const TokenSpec& spec, const TokenResult& res, EVP_PKEY* makerKey, std::string* error) {
  // The clock is read once, so creation, start and end agree when they are all left to default.
  std::time_t now = std::time(nullptr);
  testpki::SealSpec seal;
  commonFields(spec, res, seal);
  seal.certList = {res.signerCert};
  // An empty text asks for the default: created and valid from now, ending validDays days later.
  // 365 days add 365 * 86400 = 31536000 seconds.
  seal.createTime = spec.seal.createTime.empty() ? utcTime(now) : spec.seal.createTime;
  seal.validStart = spec.seal.validStart.empty() ? utcTime(now) : spec.seal.validStart;
  seal.validEnd = spec.seal.validEnd.empty() ? utcTime(now + std::time_t(spec.seal.validDays) * 86400)
                                             : spec.seal.validEnd;
  // UTCTime has two year digits, read as 1950 to 2049.
  for (const std::string* t : {&seal.createTime, &seal.validStart, &seal.validEnd}) {
    if (!isTimeText(*t, 13)) {
      fail(error, "a seal time is not a UTCTime text YYMMDDHHMMSSZ: " + *t);
      return {};
    }
  }
  // 2524608000 is the start of 2050 in UTC. Without this test the computed end would be written
  // with the year 50, which reads as 1950 and lies before the start. Only a computed end can be
  // tested this way; a given text has two year digits already.
  if (spec.seal.validEnd.empty() && now + std::time_t(spec.seal.validDays) * 86400 >= std::time_t(2524608000)) {
    fail(error, "the validity would end after 2049, which UTCTime cannot hold");
    return {};
  }
  // The signature covers the fields set so far, so they must be final here; signData itself is not
  // part of what is signed. One empty result, from signing or from encoding, leads to the same
  // error below.
  const Bytes rs = testpki::signMessage(makerKey, testpki::makerSignedContent(seal));
  seal.signData = spec.makerSignature == ValueForm::Der ? testpki::rawToDer(rs) : rs;
  Bytes der = seal.signData.empty() ? Bytes() : testpki::encodeSeal(seal);
  if (der.empty()) fail(error, "encoding or signing the seal failed");
  return der;
}

// The GB/T 38540 seal: GeneralizedTime dates, certListType 1 with the
// signer's certificate, signed by the maker over the DER of eSealInfo.
Bytes makeSealV4(const TokenSpec& spec, const TokenResult& res, EVP_PKEY* makerKey, std::string* error) {
  std::time_t now = std::time(nullptr);
  testpki::SealV4Spec seal;
  commonFields(spec, res, seal);
  seal.certListType = 1;
  seal.certs = {res.signerCert};
  seal.createDate = spec.seal.createTime.empty() ? generalizedTime(now) : spec.seal.createTime;
  seal.validStart = spec.seal.validStart.empty() ? generalizedTime(now) : spec.seal.validStart;
  seal.validEnd = spec.seal.validEnd.empty() ? generalizedTime(now + std::time_t(spec.seal.validDays) * 86400)
                                             : spec.seal.validEnd;
  // The pointers are not const because the texts are widened in place. "491231235959Z" becomes
  // "20491231235959Z" and "500101000000Z" becomes "19500101000000Z". The length test comes after
  // that, so it covers given and widened texts alike.
  for (std::string* t : {&seal.createDate, &seal.validStart, &seal.validEnd}) {
    // A UTCTime text given for a V4 seal is widened (years 1950 to 2049).
    if (isTimeText(*t, 13)) *t = (t->compare(0, 2, "50") < 0 ? "20" : "19") + *t;
    if (!isTimeText(*t, 15)) {
      fail(error, "a seal time is not a GeneralizedTime text YYYYMMDDHHMMSSZ: " + *t);
      return {};
    }
  }
  // The form of the value is passed on as a flag, because makeSignedSealV4 signs and encodes in
  // one call.
  seal.derValue = spec.makerSignature == ValueForm::Der;
  Bytes der = testpki::makeSignedSealV4(seal, makerKey);
  if (der.empty()) fail(error, "encoding or signing the seal failed");
  return der;
}

}  // namespace

// Whether anything (a link too) stands at `path`. A path that cannot be
// looked at is left to the store, which refuses to make anything there.
static bool present(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

static bool validPinAndRetries(const std::string& pin, uint32_t maxRetries, std::string* error) {
  // The length counts bytes, not letters: a UTF-8 character outside ASCII takes two to four of
  // them.
  if (pin.empty() || pin.size() > softstore::kMaxPin) return fail(error, "the PIN must have 1 to 64 characters");
  if (maxRetries == 0) return fail(error, "the retry count must be at least 1");
  return true;
}

// An SM2 key and the certificate of its public key from PEM files; false
// with the reason otherwise.
static bool loadPair(const std::string& keyPath, const std::string& certPath, const char* role,
                     testpki::PkeyPtr* key, testpki::X509Ptr* cert, std::string* error) {
  const std::string who = role;
  OpenSslErrorMark keepErrors;
  BioPtr keyIn(BIO_new_file(keyPath.c_str(), "r"));
  if (keyIn) key->reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  BioPtr certIn(BIO_new_file(certPath.c_str(), "r"));
  if (certIn) cert->reset(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!*key) return fail(error, "cannot read the " + who + "'s PEM key from " + keyPath);
  if (!*cert) return fail(error, "cannot read the " + who + "'s PEM certificate from " + certPath);
  if (!EVP_PKEY_is_a(key->get(), "SM2")) return fail(error, "the " + who + "'s key is not an SM2 key");
  if (X509_check_private_key(cert->get(), key->get()) != 1)
    return fail(error, "the " + who + "'s certificate is not that of the " + who + "'s key");
  return true;
}

// Both files of a pair or neither.
static bool wholePair(const std::string& key, const std::string& cert, const char* role, std::string* error) {
  if (key.empty() == cert.empty()) return true;
  return fail(error, std::string("the ") + role + "'s key and certificate go together: give both or neither");
}

// Keys, certificates and the seal, made once and written to every device.
static bool makeIdentity(const TokenSpec& spec, TokenResult* res, testpki::PkeyPtr* signerKeyOut, std::string* error) {
  const KeyFiles& files = spec.keyFiles;
  if (!wholePair(files.signerKey, files.signerCert, "signer", error) ||
      !wholePair(files.makerKey, files.makerCert, "maker", error))
    return false;
  testpki::PkeyPtr makerKey;
  testpki::X509Ptr makerCert, signerCert;
  if (!files.makerKey.empty()) {
    if (!loadPair(files.makerKey, files.makerCert, "maker", &makerKey, &makerCert, error)) return false;
  } else {
    makerKey = testpki::generateKey();
    if (!makerKey) return fail(error, "SM2 key generation failed");
    testpki::CertSpec makerSpec;
    makerSpec.commonName = spec.makerName;
    makerSpec.organization = spec.organization;
    makerSpec.serial = 1;
    makerCert = testpki::makeSelfSigned(makerKey.get(), makerSpec);
  }
  if (!files.signerKey.empty()) {
    if (!loadPair(files.signerKey, files.signerCert, "signer", signerKeyOut, &signerCert, error)) return false;
  } else {
    *signerKeyOut = testpki::generateKey();
    if (!*signerKeyOut) return fail(error, "SM2 key generation failed");
    testpki::CertSpec signerSpec;
    signerSpec.commonName = spec.signerName;
    signerSpec.organization = spec.organization;
    signerSpec.serial = 2;
    signerCert = makerCert ? testpki::issueCert(signerKeyOut->get(), signerSpec, makerCert.get(), makerKey.get())
                           : nullptr;
  }
  if (!makerCert || !signerCert) return fail(error, "certificate creation failed");

  res->makerCert = testpki::certDer(makerCert.get());
  res->signerCert = testpki::certDer(signerCert.get());
  res->picture = spec.seal.picture.empty() ? renderSealPicture(spec.seal.name, spec.seal.pictureSize) : spec.seal.picture;
  if (res->picture.empty()) return fail(error, "rendering the seal picture failed");

  res->seal = spec.layout == SealLayout::V4 ? makeSealV4(spec, *res, makerKey.get(), error)
                                            : makeSealV1(spec, *res, makerKey.get(), error);
  return !res->seal.empty();
}

// The store a caller names, or the software token's default one.
static bool resolveStore(const std::string& given, std::string* store, std::string* error) {
  *store = given.empty() ? softstore::rootDir() : given;
  return !store->empty() || fail(error, "no store directory (set SOFTTOKEN_STORE or HOME)");
}

bool createToken(const TokenSpec& spec, TokenResult* result, std::string* error) {
  std::string store;
  if (!resolveStore(spec.store, &store, error)) return false;
  if (spec.devices.empty()) return fail(error, "no device name given");
  if (!validPinAndRetries(spec.pin, spec.maxRetries, error)) return false;
  const bool given = spec.identity.has_value();
  // A newly made identity comes with a seal. A given one may lack it; then sealIn is not checked
  // and none of the three PIC files is written.
  const bool withSeal = !given || !spec.identity->seal.empty();
  if (given && (spec.identity->signerKey == nullptr || spec.identity->signerCert.empty()))
    return fail(error, "a given identity needs the signer's key and certificate");
  // The range has to be settled before the next line uses sealIn - 1 as an index.
  if (withSeal && (spec.sealIn < 1 || spec.sealIn > 3)) return fail(error, "the seal goes into PIC1, PIC2 or PIC3");
  if (withSeal && !spec.files[spec.sealIn - 1].present) return fail(error, "the file that is to hold the seal is left out");
  for (const std::string& n : spec.devices)
    if (!softstore::validName(n, softstore::kMaxObjectName)) return fail(error, "bad device name: " + n);
  for (const std::string& n : {spec.application, spec.container})
    if (!softstore::validName(n, softstore::kMaxObjectName)) return fail(error, "bad name: " + n);
  for (const auto& f : spec.extraFiles)
    if (!softstore::validName(f.first, softstore::kMaxFileName)) return fail(error, "bad file name: " + f.first);
  // All devices are looked at before the first is made, so a name already taken at the end of the
  // list leaves the store as it was.
  for (const std::string& n : spec.devices) {
    std::string dir = softstore::deviceDir(store, n);
    if (present(dir) && !spec.replace) return fail(error, "device exists already: " + n);
  }

  TokenResult res;
  testpki::PkeyPtr signerKey;
  if (given) {
    res.signerCert = spec.identity->signerCert;
    res.makerCert = spec.identity->makerCert;
    res.seal = spec.identity->seal;
    // With a given identity nothing is drawn, so the picture in the result may be empty.
    res.picture = spec.seal.picture;
  } else if (!makeIdentity(spec, &res, &signerKey, error)) {
    return false;
  }
  // A borrowed pointer: the key belongs to the caller's identity or to signerKey, which lives
  // until this function ends.
  EVP_PKEY* key = given ? spec.identity->signerKey : signerKey.get();

  std::vector<std::string> made;
  // Removes the devices listed in made and returns false with the reason, so a request that fails
  // halfway does not leave a partial set of new devices.
  auto undo = [&](const std::string& why) {
    for (const std::string& d : made) std::filesystem::remove_all(d);
    return fail(error, why);
  };
  for (const std::string& dev : spec.devices) {
    std::string devDir = softstore::deviceDir(store, dev);
    std::error_code ec;
    if (spec.replace) std::filesystem::remove_all(devDir, ec);
    bool unplugged = std::find(spec.unplugged.begin(), spec.unplugged.end(), dev) != spec.unplugged.end();
    if (!softstore::createDevice(store, dev, unplugged)) return undo("cannot create device " + dev + " in " + store);
    // Listed as soon as the device exists, so that a failure in any later step, on this device or
    // the next, removes it too.
    made.push_back(devDir);
    std::string app = softstore::appDir(devDir, spec.application);
    if (!softstore::createApplication(devDir, spec.application, spec.pin.c_str(), spec.maxRetries) ||
        !softstore::createContainer(app, spec.container, key, res.signerCert, spec.pin.c_str()))
      return undo("cannot create the application or container on " + dev);
    // withSeal stands in the loop condition, so without a seal the loop does not run at all.
    for (int i = 0; i < 3 && withSeal; ++i) {
      const SealFile& f = spec.files[i];
      if (!f.present) continue;
      // One file gets the seal, the others get no data. With sealIn = 2, PIC2 holds the seal and
      // PIC1 and PIC3 are eight zero bytes, unless a declared length is given for them.
      const Bytes& data = (i == spec.sealIn - 1) ? res.seal : Bytes();
      uint32_t declared = f.declaredLength ? *f.declaredLength : static_cast<uint32_t>(data.size());
      if (!softstore::writeAppFile(app, kSealFiles[i], sealFileContent(data, declared)))
        return undo(std::string("cannot write ") + kSealFiles[i]);
    }
    for (const auto& f : spec.extraFiles)
      if (!softstore::writeAppFile(app, f.first, f.second)) return undo("cannot write " + f.first);
  }
  // The paths stand in the order of spec.devices. The result is handed over only here, so a failed
  // call leaves *result untouched.
  res.devicePaths = made;
  if (result != nullptr) *result = std::move(res);
  return true;
}

std::string describeStore(const std::string& storeArg) {
  std::string store = storeArg.empty() ? softstore::rootDir() : storeArg;
  std::ostringstream out;
  out << "store " << store << "\n";
  // Walks the store from devices to applications to their files and containers, with deeper
  // indentation at each level. An empty list gets a line of its own.
  std::vector<std::string> devices = softstore::listDirs(store);
  if (devices.empty()) out << "  no devices\n";
  for (const std::string& dev : devices) {
    std::string devDir = softstore::deviceDir(store, dev);
    out << "  device " << dev << (softstore::deviceUnplugged(devDir) ? " (unplugged)" : "") << "\n";
    for (const std::string& app : softstore::listDirs(devDir)) {
      std::string appDir = softstore::appDir(devDir, app);
      out << "    application " << app;
      softstore::PinRecord rec;
      if (softstore::loadPinRecord(appDir, rec))
        out << ", user PIN tries left " << rec.remaining << " of " << rec.maxRetries;
      else
        out << ", no user PIN";
      out << "\n";
      for (const std::string& file : softstore::listFiles(softstore::filesDir(appDir))) {
        Bytes content;
        softstore::readFile(softstore::join(softstore::filesDir(appDir), file), content);
        out << "      file " << file << ", " << content.size() << " bytes";
        // Only these three names are expected to start with the 8-byte header; other files are
        // listed by size alone.
        if (file == "PIC1" || file == "PIC2" || file == "PIC3") describeSealFile(out, content);
        out << "\n";
      }
      for (const std::string& con : softstore::listDirs(softstore::containersDir(appDir))) {
        std::string conDir = softstore::containerDir(appDir, con);
        Bytes cert;
        // The key file is only tested for existence and not read; the certificate is decoded to
        // show its subject.
        out << "      container " << con << ", signing key "
            << (softstore::isFile(softstore::join(conDir, "sign.key")) ? "present" : "missing") << ", certificate ";
        if (softstore::readFile(softstore::join(conDir, "sign.cer"), cert))
          out << subjectOf(cert);
        else
          out << "missing";
        out << "\n";
      }
    }
  }
  return out.str();
}

// Makes a device without any application; addApplication adds one afterwards.
bool addDevice(const std::string& storeArg, const std::string& device, bool unplugged, std::string* error) {
  std::string store;
  if (!resolveStore(storeArg, &store, error)) return false;
  if (!softstore::validName(device, softstore::kMaxObjectName)) return fail(error, "bad device name: " + device);
  if (present(softstore::deviceDir(store, device)))
    return fail(error, "device exists already: " + device);
  if (!softstore::createDevice(store, device, unplugged))
    return fail(error, "cannot create device " + device + " in " + store);
  return true;
}

bool addApplication(const std::string& storeArg, const std::string& device, const std::string& application,
                    const std::string& pin, uint32_t maxRetries, std::string* error) {
  std::string store;
  if (!resolveStore(storeArg, &store, error)) return false;
  // The name becomes part of a path, so it is checked before appDir is called with it.
  if (!softstore::validName(application, softstore::kMaxObjectName))
    return fail(error, "bad application name: " + application);
  if (!validPinAndRetries(pin, maxRetries, error)) return false;
  const std::string devDir = softstore::deviceDir(store, device);
  // The device must exist already and is not made here. The new application gets a PIN but no
  // container, key or seal.
  if (!softstore::isDir(devDir)) return fail(error, "no device " + device + " in " + store);
  if (present(softstore::appDir(devDir, application)))
    return fail(error, "application exists already: " + application);
  if (!softstore::createApplication(devDir, application, pin.c_str(), maxRetries))
    return fail(error, "cannot create application " + application + " on " + device);
  return true;
}

bool putFile(const std::string& storeArg, const std::string& device, const std::string& application,
             const std::string& name, const Bytes& data, std::string* error) {
  std::string store;
  if (!resolveStore(storeArg, &store, error)) return false;
  if (!softstore::validName(name, softstore::kMaxFileName)) return fail(error, "bad file name: " + name);
  const std::string app = softstore::appDir(softstore::deviceDir(store, device), application);
  if (!softstore::isDir(app)) return fail(error, "no application " + application + " on " + device);
  // The data is written exactly as given. For a PIC file the caller includes the 8-byte header
  // that describeSealFile reads. There is no test for a file of the same name, unlike the tests
  // for devices and applications above.
  if (!softstore::writeAppFile(app, name, data)) return fail(error, "cannot write " + name);
  return true;
}

}  // namespace sealmaker
