// The kinds of signed value the plug-in knows, one room each, behind one
// interface: the entry points choose a kind once per call (openSeal,
// openSignedValue) and then speak only to the objects below.
//
//   kind_v1.cpp       V1, the GM/T 0031 seal and signature (MYSESeal, MYSES_Signature)
//   kind_v4.cpp       V4, the GB/T 38540 seal and signature (the ...V4 records)
//   kind_digital.cpp  Digital, the GM/T 0010 SignedData of a signature of type "Sign" (no seal)
//   kinds.cpp         the dispatch: which rooms are asked, in which order
//
// A room owns everything particular to its kind: decoding (with the codec's
// templates), where its signed octets and value lie, the fields the
// information entry points hand out, building a signature for OES_Sign, and
// its checks. Adding a kind is one new room (a kind_*.cpp with its open
// functions, declared in rooms.h) and one line in a table of kinds.cpp.
//
// Every object here is made and used within one entry point call; a signed
// value refers to the caller's octets and must not outlive them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kinds {

using Bytes = std::vector<unsigned char>;

enum class Kind { V1, V4, Digital };

// A seal's picture, as stored.
struct Picture {
  Bytes data;
  long long width = 0;
  long long height = 0;
};

// What the seal entry points hand out (OES_GetSealList, OES_GetSeal,
// OES_GetSealImage, OES_GetSealInfo), already in the form handed out.
struct SealFields {
  Bytes esID;
  Bytes name;
  long long version = 0;  // of the header
  Bytes vid;
  long long type = 0;
  bool hasHolder = false;  // a first holder certificate (V4 holders by digest have none)
  Bytes firstHolder;
  std::string validStart;  // display texts: YYYY-MM-DD hh:mm:ss or a shorter prefix of it
  std::string validEnd;
  std::string created;
  std::string signMethod;  // the maker's algorithm, dotted decimal
  Bytes makerCert;         // DER as stored; OES_GetSealInfo takes the maker's name from it
  Picture picture;
};

// What OES_GetSignInfo hands out, as handed out.
struct SignatureFields {
  long long version = 0;
  Bytes seal;  // the embedded seal's DER (empty: none)
  Bytes signDateTime;
  Bytes dataHash;
  Bytes property;
  Bytes cert;
  std::string signMethod;  // dotted decimal
  Bytes signature;
};

// ---- Facts: the hook for checks written once over every kind ----
//
// The facts are the raw material of seal and trust checks (signed octets,
// values, certificates, times), taken from the stored octets where the kind
// signs those. A check that holds for every kind is written once over the
// facts (next to the entry point that runs it); a check particular to one
// kind goes into that kind's room, into its SealFacts/SignatureFacts
// producer or its verify().

// The seal's holders: certificates or certificate digests (V4 may name them
// either way; V1 always by certificates).
struct CertDigest {
  std::string algorithm;  // the digest's type as written (PrintableString)
  Bytes value;
};
struct Holders {
  bool byDigest = false;
  std::vector<Bytes> certificates;  // DER as stored, when !byDigest
  std::vector<CertDigest> digests;  // when byDigest
};

// A time as written in the record: its text and its ASN.1 type
// (V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME); empty text when absent.
struct Time {
  std::string text;
  int type = 0;
};

struct SealFacts {
  Kind kind = Kind::V1;
  // What the maker signed. V1: DER SEQUENCE { esealInfo as stored, the
  // maker's cert, signatureAlgorithm }; V4: eSealInfo as stored. Empty when
  // it cannot be had.
  Bytes signedOctets;
  Bytes makerSignature;  // the maker's signature value as stored
  std::string makerAlgorithm;  // dotted decimal
  Bytes makerCert;       // DER as stored
  Holders holders;
  Time validStart;
  Time validEnd;
};

struct SignatureFacts {
  Kind kind = Kind::V1;
  Bytes signedOctets;  // what the signer signed (for Digital: the first signer's signed attributes or content)
  Bytes value;         // the signature value as checked
  std::string algorithm;  // dotted decimal
  Bytes signerCert;    // DER as stored (empty: none found)
  std::vector<Bytes> certificates;  // further certificates the value carries (Digital: the SignedData's)
  // As written. V1: the 13-octet local time text its BIT STRING carries
  // (typed UTCTime here, though no zone applies); V4: its GeneralizedTime;
  // Digital: the signingTime attribute, empty when absent.
  Time signingTime;
  bool hasSeal = false;
  SealFacts seal;      // the embedded seal, when hasSeal
};

// ---- Seals ----

// OES_Sign's inputs for a new signature, the same for every kind; each kind
// takes what its layout carries.
struct SignRequest {
  const unsigned char* localTime = nullptr;  // 13 octets YYMMDDhhmmssZ, local time (V1)
  const char* utcTime = nullptr;  // "YYYYMMDDHHMMSSZ", UTC (V4); empty when the clock gave none
  const unsigned char* digest = nullptr;
  int digestLen = 0;
  const unsigned char* property = nullptr;
  int propertyLen = 0;
  const unsigned char* cert = nullptr;  // the signer's certificate from the token
  int certLen = 0;
  bool derPreferred = false;  // the settings ask for a DER value where the kind leaves the choice (V1)
};

// A signature under construction: the octets the token signs, the length
// the signed value will have at most, then the signed value around the
// token's r||s.
class Draft {
 public:
  virtual ~Draft() = default;
  // Never empty: a draft whose content could not be encoded is not made.
  virtual const Bytes& toBeSigned() const = 0;
  // The length the signed value will have at most, known before the token
  // signs: with a value of 64 octets r||s exactly that, with a DER value
  // (70 to 72 octets) the length with the longest one. False when it cannot
  // be encoded.
  virtual bool announce(size_t& length) = 0;
  // The signed value with `rs` (r then s, 32 octets each) in its value slot.
  // False when it cannot be made (OES_Sign fails with its signing code).
  virtual bool finish(const unsigned char* rs, Bytes& der) = 0;
};

class Seal {
 public:
  virtual ~Seal() = default;
  virtual Kind kind() const = 0;
  virtual SealFields fields() const = 0;
  virtual SealFacts facts() const = 0;
  // A signature with this seal embedded; null when it cannot be built. Takes
  // the decoded seal over: call once, and nothing else after it.
  virtual std::unique_ptr<Draft> draft(const SignRequest& request) = 0;
};

// ---- Signed values ----

class SignedValue {
 public:
  virtual ~SignedValue() = default;
  virtual Kind kind() const = 0;
  // OES_Verify: 0, or the interface's code (4370, 4375, 4386).
  virtual int verify() const = 0;
  // OES_GetSignInfo; false when the value cannot be described (4370).
  virtual bool fields(SignatureFields& out) const = 0;
  // OES_GetSignImage: 0 with the picture, or the code (a digital signature
  // has no seal: 4373).
  virtual int picture(Picture& out) const = 0;
  virtual SignatureFacts facts() const = 0;
};

// ---- The dispatch ----

// The seal in `len` octets at `der`, of the first kind that decodes it
// (octets after the seal are ignored); null when none does.
std::unique_ptr<Seal> openSeal(const unsigned char* der, size_t len);

// The signed value in `len` octets at `der`, of the first kind that claims
// it; null when no kind claims it, or the kind that claims it finds it
// malformed (4370 for every entry point).
std::unique_ptr<SignedValue> openSignedValue(const unsigned char* der, size_t len);

}  // namespace kinds
