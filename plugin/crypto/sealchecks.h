// The checks beyond the signature value, written once for every kind of
// signed value: each kind hands over what its seal and its signer say (the
// facts below), and these checks judge them in a fixed order, stopping at the
// first failure.
//
//   seal level:  the maker's signature over the seal, the signer among the
//                seal's holders, the signing time within the seal's validity
//                and within the signer certificate's, the signer
//                certificate's key usage
//   trust level: the signer's chain, the maker's chain, revocation of both
//
// A kind without a seal (a digital signature) has only the signer's checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trust.h"

namespace sealchecks {

using Bytes = std::vector<unsigned char>;

struct HolderDigest {
  std::string type;  // the digest's algorithm as written (a name or an identifier)
  Bytes value;
};

// What a seal says, whatever its layout, as stored.
struct SealFacts {
  Bytes makerSigned;           // the octets the maker signed
  Bytes makerCert;             // DER
  std::string makerAlgorithm;  // dotted decimal
  Bytes makerValue;            // r||s, the 128-octet blob layout, or DER
  std::vector<Bytes> holders;  // certificates
  std::vector<HolderDigest> holderDigests;
  std::string validStart, validEnd;  // time texts as written
};

// What a signed value says about who signed and when.
struct SignedFacts {
  std::optional<SealFacts> seal;
  Bytes signerCert;
  std::vector<Bytes> carried;  // certificates the value brings (intermediates)
  // The signing time as written; empty when the value carries none (the
  // current time stands in).
  std::string timeText;
  // Whether the time text is a local time whose zone is not written (a V1
  // signature's time, marked Z but local): then every zone offset counts.
  bool localTime = false;
};

enum class Level { Signature, Seal, Trust };

struct Policy {
  Level level = Level::Signature;
  trust::Config files;  // for Level::Trust
};

enum class Finding {
  Ok,
  MakerSignature,     // the maker's signature does not verify with the maker's certificate
  NotHolder,          // the signer's certificate is not among the holders
  SealValidity,       // the signing time is not within the seal's validity
  CertValidity,       // ... nor within a certificate's validity
  KeyUsage,           // the signer's key usage allows neither digital signature nor non-repudiation
  SignerNotTrusted,   // no chain from the signer's certificate to an anchor
  MakerNotTrusted,    // no chain from the maker's certificate to an anchor
  Revoked,            // a certificate of a chain is revoked
  BadCrl,             // a CRL names a CA of a chain but that CA did not sign it
  Unconfigured,       // the anchors or the CRLs cannot be read
};

// The checks of the policy's level, in their order; the first failure, with
// one trace line per check (the check, the certificate's subject and serial).
Finding check(const Policy& policy, const SignedFacts& facts, std::string& trace);

// One check's result, for reports that show every check.
struct Result {
  std::string check;  // as its trace line names it: "holder", "signer's chain", ...
  Finding finding = Finding::Ok;
  std::string detail;  // what its trace line says, after "ok, " or "FAIL, "
  std::string anchor;  // a chain's anchor (subject), when it chains
};

// The same checks, each run whatever the others found, with their results in
// check()'s order: the first that is not Ok is what check() returns. A check
// that cannot be made without an earlier one (the anchors unreadable, the
// signer's certificate not decoding) is left out after that one's failure.
std::vector<Result> checkEach(const Policy& policy, const SignedFacts& facts, std::string& trace);

// A short English name of a finding, for traces and reports.
const char* describe(Finding f);

}  // namespace sealchecks
