// sealtool: makes software tokens with a seal, and shows what a store holds.
// The PIN never comes from the command line, where other users could see it.
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sealmaker.h"

namespace {

const char kUsage[] =
    "usage: sealtool create [options]   make a token (PIN from SEALTOOL_PIN or the first line of standard input)\n"
    "       sealtool show [--store DIR]  list what the store holds\n"
    "\n"
    "create options:\n"
    "  --store DIR             store directory (default: SOFTTOKEN_STORE, else $XDG_DATA_HOME/softtoken)\n"
    "  --device NAME           device; repeat for several alike devices (default SoftKey01)\n"
    "  --unplugged NAME        mark that device as removed\n"
    "  --app NAME              application (default SealApp)\n"
    "  --container NAME        container (default SealSigner)\n"
    "  --retries N             user PIN tries (default 10)\n"
    "  --seal-id ID            seal identifier (default 1100000000001)\n"
    "  --seal-name NAME        seal name, also drawn on the picture\n"
    "  --seal-type N           1 official seal, 2 personal seal\n"
    "  --valid-days N          validity from now (default 3650)\n"
    "  --create-time T, --valid-start T, --valid-end T   time texts YYMMDDHHMMSSZ\n"
    "  --maker NAME, --signer NAME, --org NAME           certificate names\n"
    "  --picture FILE          use this PNG instead of drawing one\n"
    "  --seal-layout L         v1 (GM/T 0031, default) or v4 (GB/T 38540; times may be YYYYMMDDHHMMSSZ)\n"
    "  --maker-signature F     the maker's signature value: der (default) or rs64 (64 octets r then s)\n"
    "  --signer-key FILE, --signer-cert FILE   the signer's SM2 key and certificate (PEM) instead of new ones\n"
    "  --maker-key FILE, --maker-cert FILE     the seal maker's, likewise (the seal is signed with that key)\n"
    "  --no-pic1, --no-pic2, --no-pic3                   leave that seal file out\n"
    "  --seal-in PICn          the file that holds the seal (default PIC1)\n"
    "  --length PICn=N         data length written into that file's header\n"
    "  --extra-file NAME=PATH  add an application file with the contents of PATH\n"
    "  --seal-out FILE         also write the DER seal to FILE\n"
    "  --cert-out FILE         also write the signer's DER certificate to FILE\n"
    "  --force                 replace devices that exist already\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "sealtool: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

bool readBytes(const std::string& path, sealmaker::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeBytes(const std::string& path, const sealmaker::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  out = std::stoul(text);
  return out <= max;
}

int fileIndex(const std::string& name) {
  if (name == "PIC1") return 0;
  if (name == "PIC2") return 1;
  if (name == "PIC3") return 2;
  return -1;
}

// SEALTOOL_PIN, else one line of standard input (not echoed on a terminal).
bool readPin(std::string& pin) {
  if (const char* env = getenv("SEALTOOL_PIN")) {
    pin = env;
    return !pin.empty();
  }
  bool tty = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    std::cerr << "user PIN: " << std::flush;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char buf[128];
  bool ok = fgets(buf, sizeof buf, stdin) != nullptr;
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (ok) {
    buf[strcspn(buf, "\r\n")] = '\0';
    pin = buf;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok && !pin.empty();
}

int create(int argc, char** argv) {
  sealmaker::TokenSpec spec;
  std::vector<std::string> devices;
  std::string sealOut, certOut;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (opt == "--help" || opt == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (opt == "--pin" || opt.rfind("--pin=", 0) == 0) {
      return usage("the PIN is not taken from the command line; set SEALTOOL_PIN or give it on standard input");
    } else if (opt == "--no-pic1" || opt == "--no-pic2" || opt == "--no-pic3") {
      spec.files[opt[8] - '1'].present = false;
    } else if (opt == "--force") {
      spec.replace = true;
    } else if (!value(v)) {
      return usage(opt.rfind("--", 0) == 0 ? "missing value after " + opt : "unknown argument " + opt);
    } else if (opt == "--store") {
      spec.store = v;
    } else if (opt == "--device") {
      devices.push_back(v);
    } else if (opt == "--unplugged") {
      spec.unplugged.push_back(v);
    } else if (opt == "--app") {
      spec.application = v;
    } else if (opt == "--container") {
      spec.container = v;
    } else if (opt == "--retries") {
      if (!parseNumber(v, 255, n) || n == 0) return usage("--retries takes 1 to 255");
      spec.maxRetries = static_cast<uint32_t>(n);
    } else if (opt == "--seal-id") {
      spec.seal.id = v;
    } else if (opt == "--seal-name") {
      spec.seal.name = v;
    } else if (opt == "--seal-type") {
      if (!parseNumber(v, 1000, n)) return usage("--seal-type takes a number");
      spec.seal.type = static_cast<long>(n);
    } else if (opt == "--valid-days") {
      if (!parseNumber(v, 9000, n)) return usage("--valid-days takes 0 to 9000");
      spec.seal.validDays = static_cast<int>(n);
    } else if (opt == "--create-time") {
      spec.seal.createTime = v;
    } else if (opt == "--valid-start") {
      spec.seal.validStart = v;
    } else if (opt == "--valid-end") {
      spec.seal.validEnd = v;
    } else if (opt == "--maker") {
      spec.makerName = v;
    } else if (opt == "--signer") {
      spec.signerName = v;
    } else if (opt == "--org") {
      spec.organization = v;
    } else if (opt == "--picture") {
      if (!readBytes(v, spec.seal.picture) || spec.seal.picture.empty()) return usage("cannot read " + v);
    } else if (opt == "--seal-layout") {
      if (v == "v1")
        spec.layout = sealmaker::SealLayout::V1;
      else if (v == "v4")
        spec.layout = sealmaker::SealLayout::V4;
      else
        return usage("--seal-layout takes v1 or v4");
    } else if (opt == "--maker-signature") {
      if (v == "der")
        spec.makerSignature = sealmaker::ValueForm::Der;
      else if (v == "rs64")
        spec.makerSignature = sealmaker::ValueForm::Rs64;
      else
        return usage("--maker-signature takes der or rs64");
    } else if (opt == "--seal-in") {
      int idx = fileIndex(v);
      if (idx < 0) return usage("--seal-in takes PIC1, PIC2 or PIC3");
      spec.sealIn = idx + 1;
    } else if (opt == "--length") {
      size_t eq = v.find('=');
      int idx = fileIndex(v.substr(0, eq));
      if (eq == std::string::npos || idx < 0 || !parseNumber(v.substr(eq + 1), 0xFFFFFFFFul, n))
        return usage("--length takes PICn=N");
      spec.files[idx].declaredLength = static_cast<uint32_t>(n);
    } else if (opt == "--extra-file") {
      size_t eq = v.find('=');
      sealmaker::Bytes data;
      if (eq == std::string::npos || !readBytes(v.substr(eq + 1), data)) return usage("--extra-file takes NAME=PATH");
      spec.extraFiles.emplace_back(v.substr(0, eq), data);
    } else if (opt == "--signer-key") {
      spec.keyFiles.signerKey = v;
    } else if (opt == "--signer-cert") {
      spec.keyFiles.signerCert = v;
    } else if (opt == "--maker-key") {
      spec.keyFiles.makerKey = v;
    } else if (opt == "--maker-cert") {
      spec.keyFiles.makerCert = v;
    } else if (opt == "--seal-out") {
      sealOut = v;
    } else if (opt == "--cert-out") {
      certOut = v;
    } else {
      return usage("unknown option " + opt);
    }
  }
  if (!devices.empty()) spec.devices = devices;
  if (!readPin(spec.pin)) {
    std::cerr << "sealtool: no PIN (set SEALTOOL_PIN or give it on standard input)\n";
    return 1;
  }
  sealmaker::TokenResult result;
  std::string error;
  bool ok = sealmaker::createToken(spec, &result, &error);
  OPENSSL_cleanse(&spec.pin[0], spec.pin.size());
  if (!ok) {
    std::cerr << "sealtool: " << error << "\n";
    return 1;
  }
  if ((!sealOut.empty() && !writeBytes(sealOut, result.seal)) ||
      (!certOut.empty() && !writeBytes(certOut, result.signerCert))) {
    std::cerr << "sealtool: cannot write the exported files\n";
    return 1;
  }
  for (const std::string& d : result.devicePaths) std::cout << "made " << d << "\n";
  std::cout << "seal " << spec.seal.id << ", " << result.seal.size() << " bytes\n";
  if (result.seal.size() > sealmaker::kSealSlot)
    std::cerr << "sealtool: warning: the seal is larger than the reader's seal slot of " << sealmaker::kSealSlot
              << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "create") return create(argc, argv);
  if (cmd == "show") {
    std::string store;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--store" && i + 1 < argc)
        store = argv[++i];
      else
        return usage(std::string("unknown argument ") + argv[i]);
    }
    std::cout << sealmaker::describeStore(store);
    return 0;
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  return usage(cmd.empty() ? "" : "unknown command " + cmd);
}
