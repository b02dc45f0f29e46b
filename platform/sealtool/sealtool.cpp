// sealtool: makes software tokens with a seal, and shows what a store holds.
// The PIN never comes from the command line, where other users could see it.
//
// Each command is a table of its options: the parser, the help text and the
// checks of a value all come from the table, so an option is one row.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "pinrule.h"
#include "sealmaker.h"

namespace {

constexpr char kProgram[] = "sealtool";

// Exit statuses: 0 done, 1 the work failed, 2 the command line is wrong.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Option {
  const char* name;   // long name, without the dashes
  const char* value;  // what its value is called in the help; null: a flag
  const char* help;
  // Takes the option (and its value); false with *why when the value is bad.
  std::function<bool(const std::string& value, std::string* why)> apply;
};

struct Command {
  const char* name;
  const char* synopsis;  // after "sealtool NAME"
  const char* summary;
  const char* details;  // printed after the options; may be empty
  std::vector<Option> options;
  std::function<int()> run;
};

int usageError(const std::string& why, const char* command = nullptr) {
  std::cerr << kProgram << ": " << why << "\n"
            << "Try '" << kProgram << (command ? std::string(" ") + command : std::string())
            << " --help' for more information.\n";
  return kUsage;
}

int failure(const std::string& why) {
  std::cerr << kProgram << ": " << why << "\n";
  return kFailed;
}

void printVersion() { std::cout << kProgram << " " << SEAL_VERSION << "\n"; }

void printHelp(const Command& c) {
  std::cout << "Usage: " << kProgram << " " << c.name << " " << c.synopsis << "\n" << c.summary << "\n\nOptions:\n";
  std::vector<std::pair<std::string, const char*>> rows;
  for (const Option& o : c.options)
    rows.emplace_back(std::string("      --") + o.name + (o.value ? std::string(" ") + o.value : std::string()),
                      o.help);
  rows.emplace_back("  -h, --help", "show this help and exit");
  rows.emplace_back("      --version", "show the version and exit");
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, help] : rows) std::cout << left << std::string(width + 2 - left.size(), ' ') << help << "\n";
  if (c.details[0] != '\0') std::cout << "\n" << c.details;
}

void printOverview(const std::vector<Command>& commands) {
  std::cout << "Usage: " << kProgram << " COMMAND [OPTIONS]\n"
            << "Makes software USB tokens with a seal and shows what a token store holds.\n\nCommands:\n";
  for (const Command& c : commands) std::printf("  %-8s %s\n", c.name, c.summary);
  std::cout << "  help     show the help of a command (sealtool help COMMAND)\n\n"
            << "Options anywhere on the line: -h, --help; --version. '" << kProgram
            << " COMMAND --help' lists the options of a command.\n"
            << "Exit status: 0 done, 1 the work failed, 2 the command line is wrong.\n";
}

// Runs getopt_long over `args` (the words after the program, without the
// command) with the command's options, in any order and position; returns
// -1 to go on, or the exit status to end with.
int parseOptions(const Command& c, const std::vector<std::string>& args) {
  std::vector<option> table;
  for (const Option& o : c.options) table.push_back({o.name, o.value ? required_argument : no_argument, nullptr, 0});
  table.push_back({"help", no_argument, nullptr, 'h'});
  table.push_back({"version", no_argument, nullptr, 'V'});
  table.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> words = args;
  words.insert(words.begin(), kProgram);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  opterr = 0;
  optind = 0;  // a fresh scan (GNU)
  for (;;) {
    int index = -1;
    const int r = getopt_long(argc, argv.data(), ":h", table.data(), &index);
    if (r == -1) break;
    const std::string word = argv[optind - 1] ? argv[optind - 1] : "";
    if (r == 'h') return printHelp(c), 0;
    if (r == 'V') return printVersion(), 0;
    if (r == ':') return usageError("option '" + word + "' needs a value", c.name);
    if (r == '?') {
      if (optopt != 0) return usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'", c.name);
      return usageError("unknown or ambiguous option '" + word + "'", c.name);
    }
    const Option& o = c.options[static_cast<size_t>(index)];
    std::string why;
    if (!o.apply(optarg ? optarg : "", &why)) return usageError(why, c.name);
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'", c.name);
  return -1;
}

// Reads a whole regular file; devices, pipes and folders are refused before
// anything is read from them.
bool readRegularFile(const std::string& path, sealmaker::Bytes& out, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = path + ": not a regular file";
    return false;
  }
  out.clear();
  unsigned char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  const int err = errno;
  close(fd);
  if (n < 0) {
    *why = path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// An output file can be written: a regular file or none yet, in a folder
// that exists. Checked before the token is made, so nothing is made for
// output that cannot be written.
bool writableOutput(const std::string& path, std::string* why) {
  struct stat st {};
  if (path.empty()) {
    *why = "an empty file name";
    return false;
  }
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return true;
    *why = path + ": not a regular file";
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = path + ": its folder " + folder + " does not exist";
    return false;
  }
  return true;
}

bool writeBytes(const std::string& path, const sealmaker::Bytes& data, std::string* why) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) *why = "cannot write " + path + ": " + std::strerror(errno);
  return static_cast<bool>(out);
}

// Accepts plain decimal digits only: a sign, a space or a hex prefix is refused before std::stoul
// could skip or misread it. The ten-digit limit leaves room for 4294967295, the largest 32-bit
// value; 4294967296 has ten digits too and is refused by the comparison with max. By then out has
// been overwritten, so use it only when the result is true.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  out = std::stoul(text);
  return out <= max;
}

// The index is zero-based, to fit TokenSpec::files; -1 means the name is not a seal file.
int fileIndex(const std::string& name) {
  if (name == "PIC1") return 0;
  if (name == "PIC2") return 1;
  if (name == "PIC3") return 2;
  return -1;
}

// SEALTOOL_PIN, else one line of standard input (not echoed on a terminal).
// False with *why when there is none; a line too long for any PIN is refused
// whole rather than cut.
bool readPin(std::string& pin, std::string* why) {
  *why = "no PIN (set SEALTOOL_PIN or give it on standard input)";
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
  char buf[256];
  bool ok = fgets(buf, sizeof buf, stdin) != nullptr;
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (ok && strcspn(buf, "\r\n") == sizeof buf - 1) {
    *why = "the PIN line is longer than any PIN the seal plug-in takes";
    ok = false;
  } else if (ok) {
    buf[strcspn(buf, "\r\n")] = '\0';
    pin = buf;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok && !pin.empty();
}

// The settings of "create", filled by its options.
struct CreateArgs {
  sealmaker::TokenSpec spec;
  std::vector<std::string> devices;
  std::string sealOut, certOut;
};

// An option that sets a text field.
Option text(const char* name, const char* value, const char* help, std::string& field) {
  return {name, value, help, [&field](const std::string& v, std::string*) {
            field = v;
            return true;
          }};
}

Option number(const char* name, const char* help, unsigned long min, unsigned long max,
              std::function<void(unsigned long)> set) {
  return {name, "N", help, [=](const std::string& v, std::string* why) {
            unsigned long n = 0;
            if (!parseNumber(v, max, n) || n < min) {
              *why = std::string("--") + name + " takes " + std::to_string(min) + " to " + std::to_string(max);
              return false;
            }
            set(n);
            return true;
          }};
}

Option flag(const char* name, const char* help, std::function<void()> set) {
  return {name, nullptr, help, [set](const std::string&, std::string*) {
            set();
            return true;
          }};
}

int runCreate(CreateArgs& a) {
  if (!a.devices.empty()) a.spec.devices = a.devices;
  std::string why;
  for (const std::string* out : {&a.sealOut, &a.certOut})
    if (!out->empty() && !writableOutput(*out, &why)) return failure(why);
  if (!readPin(a.spec.pin, &why)) return failure(why);
  // A token whose PIN never reaches it through the plug-in can never sign.
  if (!pinrule::usableForSigning(a.spec.pin, &why)) {
    OPENSSL_cleanse(&a.spec.pin[0], a.spec.pin.size());
    return failure("the PIN is refused: " + why);
  }
  sealmaker::TokenResult result;
  const bool ok = sealmaker::createToken(a.spec, &result, &why);
  OPENSSL_cleanse(&a.spec.pin[0], a.spec.pin.size());
  if (!ok) return failure(why);
  if ((!a.sealOut.empty() && !writeBytes(a.sealOut, result.seal, &why)) ||
      (!a.certOut.empty() && !writeBytes(a.certOut, result.signerCert, &why)))
    return failure(why);
  for (const std::string& d : result.devicePaths) std::cout << "made " << d << "\n";
  std::cout << "seal " << a.spec.seal.id << ", " << result.seal.size() << " bytes\n";
  if (result.seal.size() > sealmaker::kSealSlot)
    std::cerr << kProgram << ": warning: the seal is larger than the reader's seal slot of " << sealmaker::kSealSlot
              << " bytes\n";
  return 0;
}

Command createCommand(CreateArgs& a) {
  sealmaker::TokenSpec& spec = a.spec;
  const auto choice = [](const char* name, const char* value, const char* help,
                         std::vector<std::pair<const char*, std::function<void()>>> choices) {
    return Option{name, value, help, [=](const std::string& v, std::string* why) {
                    for (const auto& [word, set] : choices)
                      if (v == word) return set(), true;
                    *why = std::string("--") + name + " takes " + choices[0].first + " or " + choices[1].first;
                    return false;
                  }};
  };
  const auto noPic = [&spec](int i) { return [&spec, i] { spec.files[i].present = false; }; };
  return {
      "create",
      "[OPTIONS]",
      "make a token: device, application, container with a new key and certificates, and a seal",
      "The PIN comes from SEALTOOL_PIN or the first line of standard input (not echoed on a terminal),\n"
      "never from the command line. It must be one the seal plug-in signs with: 5 to 49 printable\n"
      "ASCII characters, without \"USERCANCELED\".\n",
      {
          text("store", "DIR", "store directory (default: SOFTTOKEN_STORE, else $XDG_DATA_HOME/softtoken)", spec.store),
          {"device", "NAME", "device; repeat for several alike devices (default SoftKey01)",
           [&a](const std::string& v, std::string*) { return a.devices.push_back(v), true; }},
          {"unplugged", "NAME", "mark that device as removed",
           [&spec](const std::string& v, std::string*) { return spec.unplugged.push_back(v), true; }},
          text("app", "NAME", "application (default SealApp)", spec.application),
          text("container", "NAME", "container (default SealSigner)", spec.container),
          number("retries", "user PIN tries (default 10)", 1, 255,
                 [&spec](unsigned long n) { spec.maxRetries = static_cast<uint32_t>(n); }),
          text("seal-id", "ID", "seal identifier (default 1100000000001)", spec.seal.id),
          text("seal-name", "NAME", "seal name, also drawn on the picture", spec.seal.name),
          number("seal-type", "1 official seal, 2 personal seal", 0, 1000,
                 [&spec](unsigned long n) { spec.seal.type = static_cast<long>(n); }),
          number("valid-days", "validity from now (default 3650)", 0, 9000,
                 [&spec](unsigned long n) { spec.seal.validDays = static_cast<int>(n); }),
          text("create-time", "T", "time text YYMMDDHHMMSSZ", spec.seal.createTime),
          text("valid-start", "T", "time text YYMMDDHHMMSSZ", spec.seal.validStart),
          text("valid-end", "T", "time text YYMMDDHHMMSSZ", spec.seal.validEnd),
          text("maker", "NAME", "the seal maker's certificate name", spec.makerName),
          text("signer", "NAME", "the signer's certificate name", spec.signerName),
          text("org", "NAME", "the organisation in both certificates", spec.organization),
          {"picture", "FILE", "use this PNG instead of drawing one",
           [&spec](const std::string& v, std::string* why) {
             if (!readRegularFile(v, spec.seal.picture, why)) return false;
             if (spec.seal.picture.empty()) *why = v + ": empty";
             return !spec.seal.picture.empty();
           }},
          choice("seal-layout", "L", "v1 (GM/T 0031, default) or v4 (GB/T 38540; times may be YYYYMMDDHHMMSSZ)",
                 {{"v1", [&spec] { spec.layout = sealmaker::SealLayout::V1; }},
                  {"v4", [&spec] { spec.layout = sealmaker::SealLayout::V4; }}}),
          choice("maker-signature", "F", "the maker's signature value: der (default) or rs64 (64 octets r then s)",
                 {{"der", [&spec] { spec.makerSignature = sealmaker::ValueForm::Der; }},
                  {"rs64", [&spec] { spec.makerSignature = sealmaker::ValueForm::Rs64; }}}),
          text("signer-key", "FILE", "the signer's SM2 key (PEM) instead of a new one", spec.keyFiles.signerKey),
          text("signer-cert", "FILE", "the signer's certificate (PEM), with --signer-key", spec.keyFiles.signerCert),
          text("maker-key", "FILE", "the seal maker's SM2 key (PEM): it signs the seal", spec.keyFiles.makerKey),
          text("maker-cert", "FILE", "the seal maker's certificate (PEM), with --maker-key", spec.keyFiles.makerCert),
          flag("no-pic1", "leave PIC1 out", noPic(0)),
          flag("no-pic2", "leave PIC2 out", noPic(1)),
          flag("no-pic3", "leave PIC3 out", noPic(2)),
          {"seal-in", "PICn", "the file that holds the seal (default PIC1)",
           [&spec](const std::string& v, std::string* why) {
             const int idx = fileIndex(v);
             if (idx < 0)
               *why = "--seal-in takes PIC1, PIC2 or PIC3";
             else
               spec.sealIn = idx + 1;
             return idx >= 0;
           }},
          {"length", "PICn=N", "data length written into that file's header",
           [&spec](const std::string& v, std::string* why) {
             const size_t eq = v.find('=');
             const int idx = eq == std::string::npos ? -1 : fileIndex(v.substr(0, eq));
             unsigned long n = 0;
             if (idx < 0 || !parseNumber(v.substr(eq + 1), 0xFFFFFFFFul, n)) {
               *why = "--length takes PICn=N";
               return false;
             }
             spec.files[idx].declaredLength = static_cast<uint32_t>(n);
             return true;
           }},
          {"extra-file", "NAME=PATH", "add an application file with the contents of PATH",
           [&spec](const std::string& v, std::string* why) {
             const size_t eq = v.find('=');
             sealmaker::Bytes data;
             if (eq == std::string::npos) {
               *why = "--extra-file takes NAME=PATH";
               return false;
             }
             if (!readRegularFile(v.substr(eq + 1), data, why)) return false;
             spec.extraFiles.emplace_back(v.substr(0, eq), data);
             return true;
           }},
          text("seal-out", "FILE", "also write the DER seal to FILE", a.sealOut),
          text("cert-out", "FILE", "also write the signer's DER certificate to FILE", a.certOut),
          flag("force", "replace devices that exist already", [&spec] { spec.replace = true; }),
          {"pin", nullptr, "refused: the PIN never comes from the command line",
           [](const std::string&, std::string* why) {
             *why = "the PIN is not taken from the command line; set SEALTOOL_PIN or give it on standard input";
             return false;
           }},
      },
      [&a] { return runCreate(a); },
  };
}

Command showCommand(std::string& store) {
  return {"show",
          "[--store DIR]",
          "list what the store holds: devices, applications, files, seals, containers (never a PIN or a key)",
          "",
          {text("store", "DIR", "store directory (default: SOFTTOKEN_STORE, else $XDG_DATA_HOME/softtoken)", store)},
          [&store] {
            struct stat st {};
            if (!store.empty() && stat(store.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
              return failure(store + ": not a directory");
            std::cout << sealmaker::describeStore(store);
            return 0;
          }};
}

// The command word: the first word that is neither an option nor the value
// of one, so that options may stand before the command as well.
int findCommand(const std::vector<std::string>& words, const std::vector<Command>& commands) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() ? static_cast<int>(i + 1) : -1;
    if (w.size() < 2 || w[0] != '-') return static_cast<int>(i);
    if (w.find('=') != std::string::npos || w.compare(0, 2, "--") != 0) continue;
    bool takesValue = false;
    for (const Command& c : commands)
      for (const Option& o : c.options)
        if (w.compare(2, std::string::npos, o.name) == 0 && o.value) takesValue = true;
    if (takesValue) ++i;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CreateArgs createArgs;
  std::string showStore;
  const std::vector<Command> commands = {createCommand(createArgs), showCommand(showStore)};
  std::vector<std::string> words(argv + 1, argv + argc);

  const int at = findCommand(words, commands);
  std::string name = at >= 0 ? words[static_cast<size_t>(at)] : "";
  if (at >= 0 && words[static_cast<size_t>(at)] != "--") words.erase(words.begin() + at);
  if (at >= 1 && words[static_cast<size_t>(at - 1)] == "--") words.erase(words.begin() + at - 1);

  if (name == "help") {
    if (words.empty()) return printOverview(commands), 0;
    for (const Command& c : commands)
      if (words[0] == c.name) return printHelp(c), 0;
    return usageError("unknown command '" + words[0] + "'");
  }
  for (const Command& c : commands) {
    if (name != c.name) continue;
    const int status = parseOptions(c, words);
    return status >= 0 ? status : c.run();
  }
  for (const std::string& w : words) {
    if (w == "--help" || w == "-h") return printOverview(commands), 0;
    if (w == "--version") return printVersion(), 0;
  }
  if (name.empty()) return usageError(words.empty() ? "no command given" : "unknown option '" + words[0] + "'");
  return usageError("unknown command '" + name + "'");
}
