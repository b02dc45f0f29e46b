/*
 * Checks an SM2 signature by writing the certificate, message and signature value into a temporary
 * folder, running openssl or node on those files and turning the exit status and printed text into
 * a Verdict. Both checks first have openssl take the public key out of the certificate; one keeps
 * it as PEM, the other reduces it to a hex point. The programs meet only through the files of the
 * folder, so a TempDir must outlive the runs that use its paths. The DER walker at the end stands
 * apart: it works in memory and starts no program.
 */
#include "crosscheck.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace crosscheck {
namespace {

// A folder of its own for the files handed to the programs, removed after.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, hence the writable string. If it fails, path stays
    // empty and the destructor removes nothing.
    std::string t = std::filesystem::temp_directory_path().string() + "/crosscheck-XXXXXX";
    if (mkdtemp(&t[0]) != nullptr) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // The unnamed stream is flushed and closed at the end of its statement, so a program started
  // with the returned path finds all the octets. A second call with the same name replaces the
  // file.
  std::string file(const std::string& name, const Bytes& data) const {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    return p;
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program without a shell; its output (both streams) goes to `out`.
int run(const std::vector<std::string>& args, const std::string& outFile, std::string* out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs these actions in order. Descriptor 2 is duplicated after 1 is opened, so
  // both share one file offset and neither overwrites the other's text.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A program that asks for input meets end of file instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn; the list has to end with a null
  // pointer.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting comes before reading: only then is the output file complete.
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (out != nullptr) *out = readText(outFile);
  // A program ended by a signal counts as -1, so a caller that compares with 0 sees a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The certificate's public key as PEM, by the OpenSSL command line.
bool publicKeyPem(const TempDir& dir, const Bytes& cert, std::string& pemPath, std::string& detail) {
  pemPath = dir.path + "/pub.pem";
  return run({"openssl", "x509", "-inform", "DER", "-in", dir.file("cert.der", cert), "-noout", "-pubkey", "-out",
              pemPath},
             dir.path + "/x509.out", &detail) == 0;
}

// The uncompressed point 04||x||y in hex: the last 65 octets of the
// SubjectPublicKeyInfo that the OpenSSL command line writes.
bool publicKeyHex(const TempDir& dir, const Bytes& cert, std::string& hex, std::string& detail) {
  std::string pem;
  if (!publicKeyPem(dir, cert, pem, detail)) return false;
  const std::string spki = dir.path + "/pub.der";
  if (run({"openssl", "pkey", "-pubin", "-in", pem, "-outform", "DER", "-out", spki}, dir.path + "/pkey.out",
          &detail) != 0)
    return false;
  const std::string der = readText(spki);
  // The point is 1 + 32 + 32 = 65 octets and ends the file: in a key file of 91 octets it starts
  // at offset 26. The 0x04 test refuses a compressed point.
  if (der.size() < 65 || static_cast<unsigned char>(der[der.size() - 65]) != 0x04) return false;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = der.size() - 65; i < der.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(der[i]);
    // Digits are appended, so hex must come in empty. 0x4f gives "4f".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return true;
}

// 64 octets r then s as DER, with OpenSSL: the command line takes only DER.
Bytes rsToDer(const Bytes& rs) {
  if (rs.size() != 64) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  Bytes out;
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    // After a successful set0 the numbers belong to sig. Clearing both pointers makes the BN_free
    // calls below do nothing; otherwise they would be freed twice.
    r = s = nullptr;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why OPENSSL_free releases it.
    const int n = i2d_ECDSA_SIG(sig, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

bool haveProgram(const std::string& name) {
  TempDir dir;
  // Either spelling will do: node answers to --version, openssl to version.
  return run({name, "--version"}, dir.path + "/v.out", nullptr) == 0 ||
         run({name, "version"}, dir.path + "/v.out", nullptr) == 0;
}

}  // namespace

Verdict openssl(const Bytes& cert, const Bytes& message, const Bytes& value, Form form) {
  Verdict v;
  TempDir dir;
  std::string pem;
  if (!publicKeyPem(dir, cert, pem, v.detail)) return v;
  const Bytes der = form == Form::Der ? value : rsToDer(value);
  if (der.empty()) {
    v.detail = "not a 64-octet value";
    return v;
  }
  // With -rawin the message goes in unhashed and pkeyutl computes the digest, including the
  // identifier given as distid.
  const int rc = run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", "sm3",
                      "-pkeyopt", "distid:1234567812345678", "-in", dir.file("message", message), "-sigfile",
                      dir.file("value", der)},
                     dir.path + "/verify.out", &v.detail);
  v.valid = rc == 0 && v.detail.find("Signature Verified Successfully") != std::string::npos;
  return v;
}

Verdict smCrypto(const Bytes& cert, const Bytes& message, const Bytes& value, Form form) {
  Verdict v;
  TempDir dir;
  std::string hex;
  if (!publicKeyHex(dir, cert, hex, v.detail)) return v;
  const int rc = run({"node", SIGFORMS_DIR "/sm2verify.js", hex, dir.file("message", message),
                      dir.file("value", value), form == Form::Der ? "der" : "rs64"},
                     dir.path + "/node.out", &v.detail);
  // The comparison is exact and stderr lands in the same file, so a warning from node also makes
  // the verdict invalid.
  v.valid = rc == 0 && v.detail == "valid\n";
  return v;
}

std::string missingTools() {
  std::string missing;
  if (!haveProgram("openssl")) missing += "the openssl command; ";
  if (!haveProgram("node")) missing += "node; ";
  if (!std::filesystem::exists(SIGFORMS_DIR "/node_modules/sm-crypto/package.json"))
    missing += "sm-crypto in " SIGFORMS_DIR "/node_modules (run scripts/deps); ";
  return missing;
}

Bytes element(const Bytes& der, const std::vector<int>& path, bool content) {
  const unsigned char* p = der.data();
  long avail = static_cast<long>(der.size());
  const unsigned char* start = p;
  long len = 0;
  int tag = 0, cls = 0;
  // Enter the outermost element, then walk the path.
  int r = ASN1_get_object(&p, &len, &tag, &cls, avail);
  if ((r & 0x80) != 0 || len > avail - (p - start)) return {};
  const unsigned char* elemStart = start;
  for (int index : path) {
    // The end of the enclosing element is fixed here, before the loop reuses len for its children.
    const unsigned char* end = p + len;
    const unsigned char* q = p;
    bool found = false;
    for (int i = 0; q < end; ++i) {
      const unsigned char* s = q;
      r = ASN1_get_object(&q, &len, &tag, &cls, end - q);
      if ((r & 0x80) != 0 || len > end - q) return {};
      if (i == index) {
        elemStart = s;
        // q is past the child's header, so p and len now describe its content, and the next index
        // counts inside it. For {0, 5} this happens first at child 0, then at that child's sixth
        // element.
        p = q;
        found = true;
        break;
      }
      q += len;
    }
    if (!found) return {};
  }
  if (!content) return Bytes(elemStart, p + len);
  if (tag == V_ASN1_BIT_STRING) {
    // The first content octet of a BIT STRING counts unused bits, so content without it is
    // malformed.
    if (len < 1) return {};
    return Bytes(p + 1, p + len);
  }
  return Bytes(p, p + len);
}

}  // namespace crosscheck
