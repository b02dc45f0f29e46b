// Whom to trust: a certificate's chain to the administrator's trust anchors,
// the validity of every certificate of the chain at the signing time, and
// revocation by the administrator's CRLs. No network: anchors and CRLs are
// files, read again when they change.
//
// SM2 certificates and CRLs are checked with the identifier
// 1234567812345678 at every depth (OpenSSL's chain building applies an
// identifier only to what it is given, and none to CRLs).
//
// Results are kept per process by the certificates' digest and the identity
// (device, inode, size, modification time) of the anchor and CRL files and
// of the directories holding them; a change to any of them drops them all.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace trust {

using Bytes = std::vector<unsigned char>;

// The instants a signing time may stand for. A time whose zone is unknown
// (a local time marked Z) stands for a span of the day's zone offsets;
// a UTC time for one instant (earliest == latest).
struct TimeSpan {
  std::time_t earliest = 0;
  std::time_t latest = 0;
};
// Zone offsets in use on Earth: UTC-12 to UTC+14.
constexpr std::time_t kMostWest = 12 * 3600;
constexpr std::time_t kMostEast = 14 * 3600;
// A time text as written, UTCTime (YYMMDDhhmmssZ) or GeneralizedTime
// (YYYYMMDDhhmmssZ, fractions and offsets as X.680 allows). A GeneralizedTime
// may also leave its zone out, which X.680 reads as local time (some seal
// producers write it so, with four- or two-digit years): it is read as if
// UTC, and `zoned` (when given) says whether the text named its zone. False
// when it is neither.
bool parseTime(const std::string& text, std::time_t& out, bool* zoned = nullptr);
// One instant.
TimeSpan exactly(std::time_t t);
// A wall-clock time of an unknown zone written as if UTC: the instants from
// UTC+14 to UTC-12 at that reading.
TimeSpan anyZone(std::time_t asIfUtc);
// The instants a time text stands for: one, or those of anyZone when the
// text names no zone or `local` says that the zone it names is not to be
// believed (a local time marked Z). False when parseTime refuses the text.
bool timeSpan(const std::string& text, bool local, TimeSpan& out);
// True when some instant of `at` lies within [from, to]: a boundary within
// the span's zone offsets never fails a genuine signature.
bool overlaps(const TimeSpan& at, std::time_t from, std::time_t to);

// Where the administrator keeps anchors and CRLs (absolute paths; crl may be
// empty: no revocation check).
struct Config {
  std::string anchors;
  std::string crl;
};

enum class Status {
  Ok,
  Unconfigured,   // the anchors (or a CRL path that was given) cannot be read
  NotTrusted,     // no chain to an anchor
  OutOfValidity,  // a certificate of the chain is not valid at the time
  Revoked,        // a CA of the chain revoked a certificate of it
  BadCrl,         // a CRL names a CA of the chain as issuer but that CA did not sign it
};

struct ChainReport {
  Status chain = Status::NotTrusted;       // Ok, Unconfigured, NotTrusted, OutOfValidity
  Status revocation = Status::NotTrusted;  // Ok, Unconfigured, Revoked, BadCrl (when the chain is Ok)
  std::string anchor;                      // the anchor the chain ends at (subject)
  std::string trace;                       // lines naming each check and certificate
};

// The chain of DER certificate `cert`, with intermediates from the anchors'
// place or `carried` (certificates a document brings), its validity during
// `at`, and the revocation of each of its certificates.
ChainReport check(const Config& config, const Bytes& cert, const std::vector<Bytes>& carried, const TimeSpan& at);

// True when the anchors (and the CRLs, when a path is given) can be read;
// else `why` says what is wrong, one line per problem.
bool readable(const Config& config, std::string& why);

// For reports: what the files of `config` hold, one line each (anchors: subject,
// validity; CRLs: issuer, next update, overdue or not), and what is wrong
// with them. False when the anchors cannot be read.
bool describe(const Config& config, std::string& text);

// "subject S, serial N" of a DER certificate, for trace lines.
std::string certName(const Bytes& cert);

// The DER certificate decoded (the whole of `cert`, nothing after it), or
// null. Kept per process by its octets: OpenSSL 3.0 finds a decoder for the
// key on every parse, some 100 us for an SM2 certificate, and a reader checks
// the same few signers and makers over and over. Read only: shared between
// callers.
std::shared_ptr<X509> certificate(const Bytes& cert);

// Drops every kept result (tests).
void forget();

}  // namespace trust
