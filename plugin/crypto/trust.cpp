/*
 * Decides whether a certificate chains to one of the administrator's anchors, whether it was valid
 * at the signing time and whether a CRL revokes it, and writes a readable trace of the reasons.
 * Anchors and CRLs are read from files or directories into a Material, which serves until the stat
 * data of those files changes. Chains and their revocation results are kept by a digest of the
 * certificates, apart from the signing time, which is compared anew on each check. One mutex
 * covers the material and the kept results; a second, taken after it, covers a separate store of
 * decoded certificates.
 */
#include "trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "dax_sm2.h"
#include "osslptr.h"

namespace trust {
namespace {

constexpr char kSm2Id[] = "1234567812345678";
// Anchor and CRL files are certificates and lists of a few PKIs: anything
// larger is no such file, and a directory of more files is no such place.
constexpr size_t kMaxFile = 4u << 20;
constexpr size_t kMaxFiles = 2000;
// Results kept at most; beyond, the oldest set is dropped whole.
constexpr size_t kMaxKept = 1024;

using X509CrlPtr = OpenSslPtr<X509_CRL, X509_CRL_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using AsnTimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
// Frees the stack and drops one reference on each element, so whatever is in such a stack must own
// a reference of its own.
void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = OpenSslPtr<STACK_OF(X509), freeCertStack>;

std::string utcText(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0 ? buf : "?";
}

// The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time. timegm
// reads the broken-down time as UTC, where mktime would apply the zone of the machine. On failure
// `out` is left as it was.
bool asn1Time(const ASN1_TIME* t, std::time_t& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out = timegm(&tm);
  return true;
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253 with UTF-8 as it is, so Chinese names stay readable.
  if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "?";
  char* p = nullptr;
  // The memory still belongs to the BIO and has no terminating zero, so the text is copied by
  // length before the BIO goes.
  const long n = BIO_get_mem_data(bio.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string serialText(const ASN1_INTEGER* serial) {
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
  const std::string out = hex != nullptr ? hex : "?";
  // BN_bn2hex allocates the text for the caller; OPENSSL_free accepts the null of the failed case.
  OPENSSL_free(hex);
  return out;
}

std::string nameOf(X509* c) {
  return "subject \"" + nameText(X509_get_subject_name(c)) + "\", serial " + serialText(X509_get0_serialNumber(c));
}

// A certificate whose SM2 signatures OpenSSL checks with our identifier: the
// identifier goes with the certificate whose signature is checked, so every
// certificate that may enter a chain carries it.
X509Ptr parseCert(const unsigned char* der, size_t len) {
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
  // d2i_X509 moves p past what it decoded, so octets left over after the certificate make it a
  // failure too.
  if (!x || p != der + len) return nullptr;
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  // The length 16 leaves out the terminating zero of kSm2Id; with it the identifier, and so every
  // SM2 digest made from it, would differ.
  if (id == nullptr || ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2Id), 16) != 1) {
    ASN1_OCTET_STRING_free(id);
    return nullptr;
  }
  // From here the certificate owns the identifier, so only the failure path above frees it.
  X509_set0_distinguishing_id(x.get(), id);
  return x;
}

Bytes derOf(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  Bytes out;
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// ---- the administrator's files ----

struct Place {
  std::string identity;  // one line per file and directory: path, device, inode, size, mtime
  std::vector<std::pair<std::string, Bytes>> files;
  std::string notes;  // what was skipped, one line each
};

// Size and modification time to the nanosecond show a file rewritten in place; device and inode
// show one replaced by renaming another over it.
std::string statLine(const std::string& path, const struct stat& st) {
  return path + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

bool readRegular(const std::string& path, Bytes& out, std::string& problem) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so the file checked is the file read, even if the path is replaced in
  // between.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = path + ": cannot be opened (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFile;
  if (!ok) problem = path + ": not a regular file of at most " + std::to_string(kMaxFile) + " bytes";
  out.clear();
  unsigned char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      problem = path + ": cannot be read";
    }
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    // The size from fstat is not enough, since the file may grow while it is read. On failure
    // `out` may hold part of the content, so callers go by the result alone.
    if (out.size() > kMaxFile) {
      ok = false;
      problem = path + ": larger than " + std::to_string(kMaxFile) + " bytes";
    }
  }
  close(fd);
  return ok;
}

// The identity of a file, or of a directory and the files in it (links are
// followed: certificate directories are often made of links).
bool identify(const std::string& path, std::string& identity, std::vector<std::string>& files, std::string& problem) {
  if (path.empty() || path[0] != '/') {
    problem = "\"" + path + "\" is not an absolute path";
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  // Appended, not assigned: the caller collects several places in one identity. For a directory
  // this line also changes when an entry is added or removed.
  identity += statLine(path, st);
  if (S_ISREG(st.st_mode)) {
    files.push_back(path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    problem = path + ": neither a file nor a directory";
    return false;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    problem = path + ": the directory cannot be read";
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;  // ., .. and hidden files (editors' leftovers)
    names.emplace_back(e->d_name);
    // Stops at one name over the limit, which is enough for the test below to tell too many from
    // exactly kMaxFiles.
    if (names.size() > kMaxFiles) break;
  }
  closedir(d);
  if (names.size() > kMaxFiles) {
    problem = path + ": more than " + std::to_string(kMaxFiles) + " files";
    return false;
  }
  // readdir promises no order; sorting gives an unchanged directory the same identity each time
  // and makes the files load in a fixed order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string full = path + (path.back() == '/' ? "" : "/") + n;
    struct stat fs;
    // Subdirectories are not entered, and a dangling link is passed over without a note.
    if (stat(full.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
    identity += statLine(full, fs);
    files.push_back(full);
  }
  return true;
}

// The DER objects of a file: PEM blocks by their label, or the file as one DER object.
void objectsOf(const Bytes& content, std::vector<std::pair<std::string, Bytes>>& out) {
  static const std::string kBegin = "-----BEGIN ";
  // Without a PEM marker the whole content goes out under an empty label, which eachObject accepts
  // for certificates and CRLs alike; the decoder then decides whether it fits.
  if (std::search(content.begin(), content.end(), kBegin.begin(), kBegin.end()) == content.end()) {
    out.emplace_back("", content);
    return;
  }
  OpenSslErrorMark keepErrors;
  BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // This ends the loop at the end of the file and also at a malformed block; the blocks read
    // before it stay in `out`.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.emplace_back(name, Bytes(data, data + len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

struct Crl {
  X509CrlPtr crl;
  Bytes der;
  std::string file;
};

// The files' contents once loaded. The store holds its own references to the anchors; the vector
// keeps them as well, so that they can be counted and described. `usable` is set last, and stays
// false whenever `problem` has text.
struct Material {
  bool usable = false;
  std::string problem;  // why not usable
  std::string notes;
  std::vector<X509Ptr> anchors;
  std::vector<Crl> crls;
  X509StorePtr store;
};

// What current() compares to see whether the files must be read again. The configured paths are
// part of it, so another configuration also counts as a change. A place that cannot be read still
// gives an identity, which changes once it can be read.
std::string identityOf(const Config& c) {
  std::string id = "anchors " + c.anchors + "\n", problem;
  std::vector<std::string> files;
  if (!identify(c.anchors, id, files, problem)) id += "unreadable\n";
  id += "crl " + c.crl + "\n";
  files.clear();
  if (!c.crl.empty() && !identify(c.crl, id, files, problem)) id += "unreadable\n";
  return id;
}

// Every DER object of the files of `place` whose PEM label is `label` (or
// that is a bare DER file) to `take`, which says whether it used it. False
// with m.problem when the place cannot be read; unreadable files and files
// with nothing taken are noted and skipped.
template <typename Take>
bool eachObject(const std::string& setting, const std::string& place, const char* label, const char* what,
                Material& m, Take take) {
  std::string identity, problem;
  std::vector<std::string> files;
  if (!identify(place, identity, files, problem)) {
    m.problem = setting + ": " + problem;
    return false;
  }
  for (const std::string& f : files) {
    Bytes content;
    if (!readRegular(f, content, problem)) {
      m.notes += setting + ": " + problem + "; skipped\n";
      continue;
    }
    std::vector<std::pair<std::string, Bytes>> objects;
    objectsOf(content, objects);
    // Counted per file, so a file that mixes objects of several kinds is noted only when none of
    // them was of use. The label must match exactly, and the other blocks of a PEM file are passed
    // over.
    size_t taken = 0;
    for (auto& o : objects)
      if ((o.first.empty() || o.first == label) && take(f, o.second)) ++taken;
    if (taken == 0) m.notes += setting + ": " + f + ": no " + what + "; skipped\n";
  }
  return true;
}

void loadAnchors(const Config& c, Material& m) {
  m.store.reset(X509_STORE_new());
  if (!m.store) {
    m.problem = "trust-anchors: no memory";
    return;
  }
  const bool read = eachObject("trust-anchors", c.anchors, PEM_STRING_X509, "certificate", m,
                               [&](const std::string&, const Bytes& der) {
                                 X509Ptr x = parseCert(der.data(), der.size());
                                 // X509_STORE_add_cert takes a reference of its own, so x can
                                 // still be moved into m.anchors afterwards.
                                 if (!x || X509_STORE_add_cert(m.store.get(), x.get()) != 1) return false;
                                 m.anchors.push_back(std::move(x));
                                 return true;
                               });
  if (read && m.anchors.empty()) m.problem = "trust-anchors: " + c.anchors + " holds no certificate";
}

// An empty setting means that no CRLs are wanted and is no problem. A configured place that cannot
// be read sets m.problem and makes the whole material unusable, while a single bad file in it is
// only noted.
void loadCrls(const Config& c, Material& m) {
  if (c.crl.empty()) return;
  eachObject("crl", c.crl, PEM_STRING_X509_CRL, "CRL", m, [&](const std::string& file, const Bytes& der) {
    const unsigned char* p = der.data();
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    // As with certificates, octets after the CRL make it unacceptable. The DER is stored beside
    // the decoded CRL because the signature is checked over the octets as they came.
    if (!crl || p != der.data() + der.size()) return false;
    m.crls.push_back({std::move(crl), der, file});
    return true;
  });
}

std::shared_ptr<Material> load(const Config& c) {
  auto m = std::make_shared<Material>();
  OpenSslErrorMark keepErrors;
  loadAnchors(c, *m);
  if (m->problem.empty()) loadCrls(c, *m);
  m->usable = m->problem.empty();
  return m;
}

// ---- chains ----

struct Link {
  X509Ptr cert;
  std::string name;
  bool timesKnown = false;
  std::time_t from = 0, to = 0;
};

// The outcome of build() for one certificate and its carried certificates. It holds nothing that
// depends on the signing time, so one entry serves checks for any time. The revocation fields are
// filled only when `built` is true.
struct Kept {
  bool built = false;
  std::string failure;  // why no chain
  std::vector<Link> chain;
  std::string anchor;
  Status revocation = Status::Ok;
  std::string revocationTrace;
};

// The octets a CRL's signature covers: its first element, as stored.
bool signedPart(const Bytes& der, const unsigned char*& start, long& len) {
  const unsigned char* p = der.data();
  long n = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &n, &tag, &cls, static_cast<long>(der.size()));
  // Comparing for equality refuses more than primitive types: ASN1_get_object sets further bits
  // for an indefinite length and for an error.
  if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* inner = p;
  const long room = static_cast<long>(der.data() + der.size() - p);
  r = ASN1_get_object(&p, &n, &tag, &cls, room);
  if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
  start = inner;
  // The length counts the inner header too, since the signature covers it. For an outer header of
  // 4 octets with 256 octets of content, and an inner header of 3 with 200, start is der + 4, len
  // is 3 + 200 = 203 and room is 256.
  len = static_cast<long>(p - inner) + n;
  return len <= room;
}

// True when `issuer` signed the CRL (SM2 with SM3 and our identifier, over
// the stored octets) and may sign CRLs; `why` says what failed.
bool crlSignedBy(const Crl& c, X509* issuer, std::string& why) {
  const uint32_t usage = X509_get_key_usage(issuer);
  // A CA without a key usage extension is not restricted and passes; only an extension that lacks
  // the CRL bit refuses it.
  if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 && (usage & KU_CRL_SIGN) == 0) {
    why = "the CA's key usage does not allow signing CRLs";
    return false;
  }
  if (X509_CRL_get_signature_nid(c.crl.get()) != NID_SM2_with_SM3) {
    why = "its signature algorithm is not SM2 with SM3";
    return false;
  }
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_CRL_get0_signature(c.crl.get(), &sig, &alg);
  const unsigned char* tbs = nullptr;
  long tbsLen = 0;
  // verifyMessage takes the signer as an encoded certificate, hence the way back from X509 to DER.
  const Bytes issuerDer = derOf(issuer);
  if (sig == nullptr || !signedPart(c.der, tbs, tbsLen) || issuerDer.empty() ||
      !mySM2::verifyMessage(tbs, static_cast<unsigned long>(tbsLen), issuerDer.data(), issuerDer.size(),
                            ASN1_STRING_get0_data(sig), static_cast<unsigned long>(ASN1_STRING_length(sig)))) {
    why = "its signature does not verify with that CA's key";
    return false;
  }
  return true;
}

// Revocation of each certificate of the chain by its issuer's CRLs.
void checkRevocation(const Material& m, Kept& k) {
  std::string& t = k.revocationTrace;
  const std::time_t now = std::time(nullptr);
  // Each certificate is looked up in the CRLs of the next one in the chain. With leaf, sub-CA and
  // root, the leaf goes by the sub-CA's CRLs and the sub-CA by the root's; the root has no next
  // one and ends the loop.
  for (size_t i = 0; i < k.chain.size(); ++i) {
    X509* cert = k.chain[i].cert.get();
    if (i + 1 == k.chain.size()) {
      if ((X509_get_extension_flags(cert) & EXFLAG_SS) == 0)
        t += "revocation: " + k.chain[i].name + " is an anchor whose issuer is not given; not checked\n";
      break;
    }
    X509* issuer = k.chain[i + 1].cert.get();
    bool any = false;
    for (const Crl& c : m.crls) {
      // CRLs are matched to the issuer by name alone, so the signature check below must come
      // before any entry is believed. Every CRL of that name is consulted, not just the first.
      if (X509_NAME_cmp(X509_CRL_get_issuer(c.crl.get()), X509_get_subject_name(issuer)) != 0) continue;
      any = true;
      std::string why;
      if (!crlSignedBy(c, issuer, why)) {
        t += "revocation: CRL " + c.file + " names " + k.chain[i + 1].name + " as its issuer, but " + why + "\n";
        // A CRL that bears the CA's name but fails its check ends the whole lookup with BadCrl,
        // even if another CRL of that CA would pass.
        k.revocation = Status::BadCrl;
        return;
      }
      std::time_t next = 0;
      const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(c.crl.get());
      if (nextUpdate != nullptr && asn1Time(nextUpdate, next) && next < now)
        t += "revocation: CRL " + c.file + " is past its next update " + utcText(next) + "; used all the same\n";
      X509_REVOKED* entry = nullptr;
      // Only 1 means revoked. OpenSSL answers 2 for an entry whose reason is removeFromCRL, and
      // such a certificate counts as not revoked.
      if (X509_CRL_get0_by_cert(c.crl.get(), &entry, cert) == 1) {
        std::time_t when = 0;
        const bool dated = entry != nullptr && asn1Time(X509_REVOKED_get0_revocationDate(entry), when);
        t += "revocation: " + k.chain[i].name + " is revoked by CRL " + c.file +
             (dated ? " since " + utcText(when) : std::string()) + "\n";
        // The revocation date goes into the trace only; the status is Revoked whatever the signing
        // time.
        k.revocation = Status::Revoked;
        return;
      }
    }
    // A certificate without any CRL of its issuer is reported as not checked, but the status stays
    // Ok; the trace is what tells the two cases apart.
    t += any ? "revocation: " + k.chain[i].name + " not revoked\n"
             : "revocation: no CRL of " + k.chain[i + 1].name + "; " + k.chain[i].name + " not checked\n";
  }
}

Kept build(const Material& m, const Bytes& cert, const std::vector<Bytes>& carried) {
  Kept k;
  OpenSslErrorMark keepErrors;
  X509Ptr leaf = parseCert(cert.data(), cert.size());
  X509StackPtr untrusted(sk_X509_new_null());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!leaf || !untrusted || !ctx) {
    k.failure = leaf ? "no memory" : "the certificate does not decode";
    return k;
  }
  for (const Bytes& c : carried) {
    X509Ptr x = parseCert(c.data(), c.size());
    // The stack owns the certificate only once the push has succeeded, so only then is it released
    // here. Carried certificates that do not decode are left out, and the chain is tried without
    // them.
    if (x && sk_X509_push(untrusted.get(), x.get()) > 0) x.release();
  }
  // A chain to a self-signed anchor where there is one, so that every CA
  // on the way is checked; else one that ends at any anchor (an
  // administrator may trust a sub-CA alone). Times are judged against the
  // signing time below, not the clock.
  int done = 0;
  for (unsigned long partial : {0ul, static_cast<unsigned long>(X509_V_FLAG_PARTIAL_CHAIN)}) {
    // Clears the first attempt, so that the second starts from a fresh context; on the first pass
    // there is nothing to clear yet.
    X509_STORE_CTX_cleanup(ctx.get());
    if (X509_STORE_CTX_init(ctx.get(), m.store.get(), leaf.get(), untrusted.get()) != 1) {
      k.failure = "no memory";
      return k;
    }
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME | partial);
    done = X509_verify_cert(ctx.get());
    if (done == 1) break;
    // Only the attempt for a full chain records its failure. If the partial one fails too, that
    // first message is the one reported; if it succeeds, the message is cleared below.
    if (partial == 0) {
      const int err = X509_STORE_CTX_get_error(ctx.get());
      X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
      k.failure = std::string(X509_verify_cert_error_string(err)) + " at depth " +
                  std::to_string(X509_STORE_CTX_get_error_depth(ctx.get())) + (at ? ", " + nameOf(at) : std::string());
    }
  }
  if (done != 1) return k;
  k.failure.clear();
  X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    Link l;
    l.cert.reset(sk_X509_value(chain.get(), i));
    // The stack drops its reference to each certificate when it goes out of scope, so the link
    // needs one of its own.
    X509_up_ref(l.cert.get());
    l.name = nameOf(l.cert.get());
    l.timesKnown = asn1Time(X509_get0_notBefore(l.cert.get()), l.from) && asn1Time(X509_get0_notAfter(l.cert.get()), l.to);
    k.chain.push_back(std::move(l));
  }
  if (k.chain.empty()) {
    k.failure = "no memory";
    return k;
  }
  k.built = true;
  // The last certificate of the chain is the anchor it ended at, whether self-signed or a sub-CA
  // trusted by itself.
  k.anchor = nameText(X509_get_subject_name(k.chain.back().cert.get()));
  checkRevocation(m, k);
  return k;
}

// The key of the kept results: a SHA-256 over the certificate and the carried ones in the order
// given, so another order is another key. An empty string means that no digest could be made.
std::string keyOf(const Bytes& cert, const std::vector<Bytes>& carried) {
  MdCtxPtr md(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::string();
  auto add = [&](const Bytes& b) {
    const unsigned long long size = b.size();
    // The size before each item keeps the boundaries apart: items of 2 and 1 octets and items of 1
    // and 2 octets may join to the same 3 octets, but differ in their sizes.
    EVP_DigestUpdate(md.get(), &size, sizeof size);
    EVP_DigestUpdate(md.get(), b.data(), b.size());
  };
  add(cert);
  for (const Bytes& c : carried) add(c);
  if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return std::string();
  return std::string(reinterpret_cast<char*>(out), n);
}

// `lock` guards the other three members, which belong together: `material` was loaded under
// `identity`, and `kept` was built from that material.
struct State {
  std::mutex lock;
  std::string identity;
  std::shared_ptr<Material> material;
  std::map<std::string, Kept> kept;
};
State& state() {
  static State s;
  return s;
}

}  // namespace

bool parseTime(const std::string& text, std::time_t& out, bool* zoned) {
  // c_str() below would end at an embedded zero, and the rest of the text would go unread.
  if (text.find('\0') != std::string::npos) return false;
  // The kind by the digits, so that no text reads as both (a UTCTime with a
  // bad month as a GeneralizedTime of another century): 12 digits UTCTime,
  // 14 GeneralizedTime; minutes and seconds are never left out.
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // A text that ends after its seconds (or, with four-digit years, their
  // fraction) names no zone: a GeneralizedTime in local time, also as
  // producers write it with a two-digit year.
  const size_t fraction = digits == 14 && digits < text.size() && text[digits] == '.'
                              ? std::min(text.find_first_not_of("0123456789", digits + 1), text.size())
                              : digits;
  // A dot needs at least one digit after it: "20240131120000.5" has fraction 16 against digits 14
  // and is local, while "20240131120000." has 15 and is not.
  const bool local = fraction == text.size() && (fraction == digits || fraction > digits + 1);
  OpenSslErrorMark keepErrors;
  AsnTimePtr t(ASN1_TIME_new());
  if (!t) return false;
  // OpenSSL's parsers want a zone, so a local time is read as if it were UTC: "240131120000"
  // becomes "240131120000Z". `zoned` tells the caller that the result is not yet a real instant.
  const std::string asUtc = local ? text + "Z" : text;
  if (digits == 12 && ASN1_UTCTIME_set_string(t.get(), asUtc.c_str()) != 1) return false;
  if (digits == 14 && ASN1_GENERALIZEDTIME_set_string(t.get(), asUtc.c_str()) != 1) return false;
  if ((digits != 12 && digits != 14) || !asn1Time(t.get(), out)) return false;
  if (zoned != nullptr) *zoned = !local;
  return true;
}

TimeSpan exactly(std::time_t t) { return TimeSpan{t, t}; }
// A clock east of Greenwich runs ahead of UTC, so the real instant is earlier than the text read
// as UTC: 12:00 in a zone 8 hours east is 04:00 UTC. Hence east is subtracted for the earliest and
// west added for the latest.
TimeSpan anyZone(std::time_t asIfUtc) { return TimeSpan{asIfUtc - kMostEast, asIfUtc + kMostWest}; }

// With `local` set, the zone in the text is disregarded and the span covers every zone; otherwise
// that happens only when the text names none.
bool timeSpan(const std::string& text, bool local, TimeSpan& out) {
  std::time_t t = 0;
  bool zoned = true;
  if (!parseTime(text, t, &zoned)) return false;
  out = local || !zoned ? anyZone(t) : exactly(t);
  return true;
}
// Both ends count: a span of 100 to 200 overlaps a validity from 200, but not one from 201.
bool overlaps(const TimeSpan& at, std::time_t from, std::time_t to) { return at.latest >= from && at.earliest <= to; }

namespace {
struct Decoded {
  X509Ptr cert;
  std::string name;
};
// Certificates kept at most; beyond, all are dropped and decoded anew.
constexpr size_t kMaxDecoded = 64;
struct DecodedCerts {
  std::mutex lock;
  std::map<Bytes, std::shared_ptr<Decoded>> kept;
};

// Null when `cert` does not decode (not kept: it costs no key decoding).
std::shared_ptr<Decoded> decoded(const Bytes& cert) {
  static DecodedCerts d;
  {
    std::lock_guard<std::mutex> hold(d.lock);
    auto it = d.kept.find(cert);
    if (it != d.kept.end()) return it->second;
  }
  // Decoding runs without the lock, so two threads may decode the same certificate at once.
  OpenSslErrorMark keepErrors;
  auto made = std::make_shared<Decoded>();
  made->cert = parseCert(cert.data(), cert.size());
  if (!made->cert) return nullptr;
  made->name = nameOf(made->cert.get());
  // Computed now, while no other caller holds it.
  X509_get_extension_flags(made->cert.get());
  std::lock_guard<std::mutex> hold(d.lock);
  if (d.kept.size() >= kMaxDecoded) d.kept.clear();
  // If another thread was first, emplace leaves its entry in place and that one is returned, so
  // both callers share one object.
  return d.kept.emplace(cert, std::move(made)).first->second;
}
}  // namespace

std::string certName(const Bytes& cert) {
  const std::shared_ptr<Decoded> d = decoded(cert);
  return d ? d->name : "a certificate that does not decode";
}

std::shared_ptr<X509> certificate(const Bytes& cert) {
  std::shared_ptr<Decoded> d = decoded(cert);
  // Points at the X509 but shares ownership of the whole Decoded, so the certificate outlives a
  // clearing of the map. The caller must not free it with X509_free.
  return d ? std::shared_ptr<X509>(d, d->cert.get()) : nullptr;
}

namespace {
// The files' contents as of now: kept while the files stay the same.
// Called with the state locked.
const Material& current(State& s, const Config& config) {
  // Taken before the files are loaded: if one changes during the load, the next call sees another
  // identity and loads again.
  const std::string identity = identityOf(config);
  if (!s.material || identity != s.identity) {
    s.material = load(config);
    s.identity = identity;
    // Chains and revocation results were built from the old anchors and CRLs, so they go with
    // them.
    s.kept.clear();
  }
  return *s.material;
}
}  // namespace

bool readable(const Config& config, std::string& why) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const Material& m = current(s, config);
  // The notes come first, since skipped files often explain why no anchor was found. The material
  // loaded here is kept, so a check() that follows need not read the files again.
  why = m.usable ? std::string() : m.notes + m.problem + "\n";
  return m.usable;
}

// The lock is held to the end, because m and `found` refer into the shared state, which another
// thread could otherwise replace. Chain and revocation are reported separately, so a chain out of
// validity still gets its revocation status.
ChainReport check(const Config& config, const Bytes& cert, const std::vector<Bytes>& carried, const TimeSpan& at) {
  ChainReport r;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const Material& m = current(s, config);
  r.trace = m.notes;
  if (!m.usable) {
    r.chain = r.revocation = Status::Unconfigured;
    r.trace += m.problem + "\n";
    return r;
  }
  const std::string key = keyOf(cert, carried);
  Kept unkept;  // when no digest could be made
  const Kept* found = &unkept;
  if (key.empty()) {
    unkept = build(m, cert, carried);
  } else {
    auto it = s.kept.find(key);
    if (it == s.kept.end()) {
      if (s.kept.size() >= kMaxKept) s.kept.clear();
      it = s.kept.emplace(key, build(m, cert, carried)).first;
    }
    found = &it->second;
  }
  const Kept& k = *found;
  if (!k.built) {
    r.trace += "trust: " + certName(cert) + " does not chain to an anchor: " + k.failure + "\n";
    return r;
  }
  r.anchor = k.anchor;
  r.trace += "trust: " + k.chain.front().name + " chains to \"" + k.anchor + "\"\n";
  r.chain = Status::Ok;
  for (const Link& l : k.chain) {
    // Every certificate of the chain, the anchor included, must have a validity that meets the
    // signing time; one whose times could not be read counts as not valid. The first that fails
    // ends the loop, so the trace names only that one.
    if (l.timesKnown && overlaps(at, l.from, l.to)) continue;
    r.trace += "validity: " + l.name + " is valid " + (l.timesKnown ? utcText(l.from) + " to " + utcText(l.to) : "?") +
               ", not at the signing time " + utcText(at.earliest) +
               (at.latest != at.earliest ? " to " + utcText(at.latest) : std::string()) + "\n";
    r.chain = Status::OutOfValidity;
    break;
  }
  r.revocation = k.revocation;
  r.trace += k.revocationTrace;
  return r;
}

bool describe(const Config& config, std::string& text) {
  // Loads the files afresh and neither uses nor changes the kept state, so it needs no lock.
  // Anchors are listed even when the CRL place made the material unusable, and the result says
  // which it was.
  std::shared_ptr<Material> m = load(config);
  text = m->notes;
  if (!m->problem.empty()) text += m->problem + "\n";
  const std::time_t now = std::time(nullptr);
  for (const X509Ptr& a : m->anchors) {
    std::time_t from = 0, to = 0;
    const bool known = asn1Time(X509_get0_notBefore(a.get()), from) && asn1Time(X509_get0_notAfter(a.get()), to);
    text += "anchor " + nameOf(a.get()) + ", valid " + (known ? utcText(from) + " to " + utcText(to) : "?") +
            (known && (now < from || now > to) ? " (not valid now)" : "") + "\n";
  }
  for (const Crl& c : m->crls) {
    std::time_t next = 0;
    const ASN1_TIME* nu = X509_CRL_get0_nextUpdate(c.crl.get());
    const bool known = nu != nullptr && asn1Time(nu, next);
    text += "crl " + c.file + ", issuer \"" + nameText(X509_CRL_get_issuer(c.crl.get())) + "\", next update " +
            (known ? utcText(next) + (next < now ? " (overdue)" : "") : std::string("none")) + "\n";
  }
  return m->usable;
}

// The next check() or readable() then loads the files again even if their identity is the same.
// Decoded certificates stay, since they depend on their own octets and not on the files.
void forget() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.material.reset();
  s.identity.clear();
  s.kept.clear();
}

}  // namespace trust
