// The token and seal maker: puts a complete signing token into the software
// token's store (devices, application, container with an SM2 key pair, a
// maker and a signer certificate, an electronic seal in "PIC1") and
// describes what a store holds. Used by the sealtool command and by tests
// that need tokens of particular layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct evp_pkey_st;

namespace sealmaker {

using Bytes = std::vector<unsigned char>;

// Size of one seal slot in the reader's buffer: a seal file's data longer
// than this cannot be read by the plug-in.
constexpr uint32_t kSealSlot = 56312;

struct SealFields {
  std::string id = "1100000000001";  // esID
  std::string name = "测试专用章";
  long type = 1;                     // 1 official seal, 2 personal seal
  // Time texts as written: UTCTime "YYMMDDHHMMSSZ" for a V1 seal,
  // GeneralizedTime "YYYYMMDDHHMMSSZ" (or a UTCTime text, widened) for a V4
  // seal; empty: now, now, now + validDays.
  std::string createTime, validStart, validEnd;
  int validDays = 3650;
  std::string iid = "ES";
  long version = 4;
  std::string vid = "SEALTOOL";
  long width = 40;  // display size, handed to the reader unchanged
  long height = 40;
  Bytes picture;    // PNG; empty: rendered (renderSealPicture)
  int pictureSize = 256;  // pixels of the rendered picture
};

// How one of "PIC1", "PIC2", "PIC3" is laid out.
struct SealFile {
  bool present = true;
  // The data length written into the header; unset: the length of the data
  // the file carries (the seal's, or 0).
  std::optional<uint32_t> declaredLength;
};

// How the seal maker writes its signature value: DER SEQUENCE { r, s }, as
// real seal makers do, or the 64 octets r then s of older tools.
enum class ValueForm { Der, Rs64 };

// The seal's layout: GM/T 0031 (V1) or GB/T 38540 (V4).
enum class SealLayout { V1, V4 };

// Keys and certificates a caller already has (a test's own PKI), put on the
// token instead of new ones; the maker's key stays with the caller.
struct GivenIdentity {
  evp_pkey_st* signerKey = nullptr;  // borrowed
  Bytes signerCert;                  // DER
  Bytes makerCert;                   // DER, reported back only
  Bytes seal;                        // DER written into the seal file; empty: no seal files
};

// PEM files (SM2 keys, X.509 certificates) of a PKI the caller runs, used
// instead of new keys and certificates: the signer's pair goes on the token
// and into the seal's holder list, the maker's key signs the seal, which
// carries the maker's certificate. Each pair is given whole or not at all;
// what is not given is made as usual (a new signer is issued by the maker).
struct KeyFiles {
  std::string signerKey, signerCert;
  std::string makerKey, makerCert;
};

struct TokenSpec {
  std::string store;  // empty: the software token's default store
  // One token per device name, all alike; two names make the "two tokens
  // plugged in" layout.
  std::vector<std::string> devices = {"SoftKey01"};
  std::vector<std::string> unplugged;  // device names marked removed
  std::string application = "SealApp";
  std::string container = "SealSigner";
  std::string pin;  // the user PIN (required)
  uint32_t maxRetries = 10;

  std::string makerName = "Test Seal Maker";
  std::string signerName = "Test Signer";
  std::string organization = "Test Organisation";

  SealFields seal;
  ValueForm makerSignature = ValueForm::Der;
  SealLayout layout = SealLayout::V1;
  SealFile files[3];  // PIC1, PIC2, PIC3
  int sealIn = 1;     // which of them holds the seal (1 to 3)
  std::vector<std::pair<std::string, Bytes>> extraFiles;
  std::optional<GivenIdentity> identity;  // unset: a new maker, signer and seal
  KeyFiles keyFiles;                      // with identity unset: keys from files
  bool replace = false;  // devices that exist already are removed first; else they are an error
};

struct TokenResult {
  Bytes seal;        // the DER electronic seal written
  Bytes picture;     // its PNG
  Bytes signerCert;  // DER, in the container and the seal's holder list
  Bytes makerCert;   // DER, in the seal's signature information
  std::vector<std::string> devicePaths;
};

// Builds the token(s). On failure returns false with a reason in *error and
// removes the devices it had begun.
bool createToken(const TokenSpec& spec, TokenResult* result, std::string* error);

// Single steps on a store that exists, for layouts no whole token has: a
// device without an application, several applications on one device, files
// written after the token was made. `store` as in TokenSpec; names are
// checked as createToken checks them; an existing device or application is an error. On failure *error
// says why and nothing half-made is left.
bool addDevice(const std::string& store, const std::string& device, bool unplugged, std::string* error);
bool addApplication(const std::string& store, const std::string& device, const std::string& application,
                    const std::string& pin, uint32_t maxRetries, std::string* error);
// Writes (or replaces) file `name` of an existing application.
bool putFile(const std::string& store, const std::string& device, const std::string& application,
             const std::string& name, const Bytes& data, std::string* error);

// A round red seal with the name along its rim and a star in the middle, as PNG.
Bytes renderSealPicture(const std::string& name, int size);

// What a store holds, as text: devices, applications, files with sizes,
// containers with their certificate subjects, seals with id, name, type and
// validity. Never a PIN or a key.
std::string describeStore(const std::string& store);

}  // namespace sealmaker
