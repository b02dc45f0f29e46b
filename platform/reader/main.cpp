// oeshost: drives the seal plug-in through its exports, as an OFD reader does.
// See README.md for the commands and the exit codes.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checklines.h"
#include "cliconv.h"
#include "oesplugin.h"
#include "ofdpackage.h"
#include "ofdsign.h"
#include "ofdxml.h"
#include "safeoutput.h"
#include "samplefonts.h"
#include "sealcheck.h"
#include "sealconfig.h"
#include "trustcmd.h"

namespace {

// kExitCodes spells these out for the help text and must agree with them. Their order counts too:
// cmdVerify returns the largest code among its documents, so a file error (5) outranks a failed
// check (1). kOk has to stay 0, because callers test results with "if (int e = ...)".
enum Exit { kOk = 0, kCheckFailed = 1, kUsage = 2, kNoPlugin = 3, kPluginError = 4, kFileError = 5 };

// The version of the JSON objects printed with --json; raised when a key
// changes its meaning or goes away (new keys do not raise it).
constexpr int kSchemaVersion = 1;

// The help text and the getopt tables are both built from these entries. parseCommandLine tells a
// short option by its second character not being '-', so a long name has to start with "--".
struct OptionSpec {
  const char* name;  // as typed: "--id", "-o"
  const char* value;  // what it takes, or null for a flag
  const char* help;
};

// Every option of every command. An option has one meaning wherever it is used.
const OptionSpec kOptions[] = {
    {"--plugin", "PATH", "load the plug-in from PATH instead of the installed one"},
    {"--json", nullptr, "print one JSON object for scripts instead of text"},
    {"--help", nullptr, "show this help"},
    {"--version", nullptr, "show the version"},
    {"--id", "ID", "the seal of that identifier (default: the token's first)"},
    {"--file", "SEAL.esl", "read the seal from a file instead of the token"},
    {"--picture", "FILE", "write the picture to FILE"},
    {"--cert", "FILE", "write the certificate to FILE"},
    {"--save", "FILE", "write the seal to FILE"},
    {"--property", "TEXT", "the document property the signature is made for"},
    {"--seal", "ID", "sign with the seal of that identifier (default: the token's first)"},
    {"-o", "FILE", "write the result to FILE"},
    {"--seal-out", "FILE", "write the seal inside the signature to FILE"},
    {"--page", "N", "place the seal on page N (from 1; default 1)"},
    {"--at", "X,Y[,W,H]", "the seal's top left corner and size in millimetres (default size: the seal's own)"},
    {"--allow-outside", nullptr, "place the seal even where it does not lie within the page"},
    {"--strict", nullptr, "also check what the plug-in leaves to the reader (seal, holder, validity)"},
    {"--pictures", "DIR", "write each seal's picture into DIR (one document only)"},
    {"-j", "N", "check N documents at a time (default 1)"},
    {"--text", "TEXT", "the document's text"},
};

// One row per command: main checks the number of arguments and the options given against it before
// the command runs. That is why a command with minArgs 1 reads positional[0] without testing for
// it.
struct CommandSpec {
  const char* name;
  const char* args;  // its positional arguments, for the usage line
  const char* summary;
  std::vector<std::string> options;
  size_t minArgs, maxArgs;
};

// A row here is not enough for a new command. main also needs a dispatch line for it, since a name
// that no line there matches ends in cmdVerify.
const std::vector<CommandSpec> kCommands = {
    {"info", "", "provider, methods and signing time", {}, 0, 0},
    {"list", "", "seals on the token", {}, 0, 0},
    {"seal", "", "all elements of a seal", {"--id", "--file", "--picture", "--cert", "--save"}, 0, 0},
    {"digest", "FILE", "digest of a file", {}, 1, 1},
    {"sign-file", "FILE", "sign a file's digest", {"--property", "--seal", "-o"}, 1, 1},
    {"verify-file", "SIGNATURE", "verify a signature file", {}, 1, 1},
    {"sign-info", "SIGNATURE", "elements and picture of a signature", {"--picture", "--seal-out", "--cert"}, 1, 1},
    {"sign", "DOC.ofd", "place a seal on an OFD document", {"--seal", "--page", "--at", "-o", "--allow-outside"}, 1, 1},
    {"verify", "DOC.ofd...", "check every seal of OFD documents", {"--strict", "--pictures", "-j"}, 1, SIZE_MAX},
    {"sample", "OUT.ofd", "write a one-page OFD document", {"--text"}, 1, 1},
    {"trust", "", "the plug-in's verification settings, anchors and CRLs", {}, 0, 0},
};
// main accepts these beside a command's own options, so the rows of kCommands leave them out.
const std::vector<std::string> kGlobalOptions = {"--plugin", "--json", "--help", "--version"};

// Null for a name that is not in kOptions. optionLine and commandUsage use the result without
// testing it, so every name in kCommands and kGlobalOptions needs an entry in kOptions.
const OptionSpec* optionNamed(const std::string& name) {
  for (const OptionSpec& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}
// Null for an unknown name, and also for the empty one when no command was typed. "help" has no
// row either, so main has to deal with it before it reports an unknown command.
const CommandSpec* commandNamed(const std::string& name) {
  for (const CommandSpec& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

std::string optionLine(const std::string& name) {
  const OptionSpec* o = optionNamed(name);
  std::string left = "  " + name + (o->value ? std::string(" ") + o->value : "");
  // "  --id ID" has 9 characters and is padded to 24. A left part that already has 24 or more
  // stays alone on its line, and the help text starts at the same column of the next one.
  if (left.size() < 24) left.resize(24, ' ');
  else left += "\n" + std::string(24, ' ');
  return left + o->help + "\n";
}

// For verify this gives "oeshost verify DOC.ofd... [--strict] [--pictures DIR] [-j N]". Options
// that a command insists on stand in brackets too; the command itself checks for those, as cmdSign
// does for -o and --at.
std::string commandUsage(const CommandSpec& c) {
  std::string line = std::string("oeshost ") + c.name;
  if (*c.args) line += std::string(" ") + c.args;
  for (const std::string& o : c.options) {
    const OptionSpec* spec = optionNamed(o);
    line += " [" + o + (spec->value ? std::string(" ") + spec->value : "") + "]";
  }
  return line;
}

const char kExitCodes[] =
    "exit codes: 0 done, 1 a check failed, 2 usage, 3 plug-in not loadable,\n"
    "            4 plug-in call failed, 5 file or package error\n";

std::string generalHelp() {
  std::string t = "usage: oeshost [OPTIONS] COMMAND [ARGS] [OPTIONS]\n"
                  "Drives the seal plug-in as an OFD reader does.\n\ncommands:\n";
  for (const CommandSpec& c : kCommands) {
    std::string left = std::string("  ") + c.name + (*c.args ? std::string(" ") + c.args : "");
    // The longest left part, "  verify-file SIGNATURE", has 23 characters, which leaves one space
    // before the summary. Unlike optionLine, nothing here breaks the line for a longer one.
    if (left.size() < 24) left.resize(24, ' ');
    t += left + c.summary + "\n";
  }
  t += "\noptions of every command (in any position):\n";
  for (const std::string& o : kGlobalOptions) t += optionLine(o);
  t += "\n'oeshost COMMAND --help' shows the options of a command.\n";
  return t + kExitCodes;
}

std::string commandHelp(const CommandSpec& c) {
  std::string t = "usage: " + commandUsage(c) + "\n" + c.summary + "\n";
  if (!c.options.empty()) {
    t += "\noptions:\n";
    for (const std::string& o : c.options) t += optionLine(o);
  }
  t += "\noptions of every command:\n";
  for (const std::string& o : kGlobalOptions) t += optionLine(o);
  return t + kExitCodes;
}

// Set by main before the command line is parsed and left alone afterwards. Worker processes
// inherit it through fork, so writeVerdict in a worker and the reader of its pipe agree on whether
// JSON is sent.
bool g_json = false;

QString q(const std::string& s) { return QString::fromStdString(s); }
QString b64(const Bytes& b) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64());
}
std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // The high four bits come first: 0x3f gives '3' (63 >> 4 is 3) and then 'f' (63 & 15 is 15).
    // The unsigned type keeps both indexes within 0 to 15.
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// printJson passes each object through here, so commands do not set the key themselves. The
// objects nested in a batch report carry no version of their own; the outer one has it.
QJsonObject stamped(QJsonObject o) {
  o["schemaVersion"] = kSchemaVersion;
  return o;
}
// A script expects one object on standard output, so commands finish the steps that can fail
// before they print their result.
void printJson(const QJsonObject& o) {
  std::fputs(QJsonDocument(stamped(o)).toJson(QJsonDocument::Indented).constData(), stdout);
}

// The one error object of every command: what failed, the exit code, and
// the plug-in's code, its own text and the gloss when a plug-in call failed.
QJsonObject errorObject(int exitCode, const std::string& text, int pluginCode = 0,
                        const std::string& pluginText = "") {
  QJsonObject o{{"ok", false}, {"error", q(text)}, {"exit", exitCode}};
  // Zero is the plug-in's code for success and means here that no plug-in call was involved; such
  // errors come without the three plug-in keys.
  if (pluginCode != 0) {
    o["code"] = pluginCode;
    o["message"] = q(pluginText);
    o["gloss"] = cliconv::gloss(pluginCode);
  }
  return o;
}

// Hands exitCode back unchanged, so that a caller can report and leave in one statement. With
// --json the error takes the place of the result on standard output; otherwise it goes to standard
// error.
int fail(int exitCode, const std::string& text, int pluginCode = 0, const std::string& pluginText = "") {
  if (g_json) {
    printJson(errorObject(exitCode, text, pluginCode, pluginText));
  } else {
    std::fprintf(stderr, "oeshost: %s", text.c_str());
    if (pluginCode != 0) std::fprintf(stderr, " (%s)", cliconv::codeText(pluginCode, pluginText).c_str());
    std::fputc('\n', stderr);
  }
  return exitCode;
}

// `call` is the name of the export as the user will see it, as in "OES_GetSeal failed", followed
// by the code and the plug-in's own text for it.
int pluginFail(OesPlugin& plugin, const char* call, int code) {
  return fail(kPluginError, std::string(call) + " failed", code, plugin.message(code));
}

// Null until main has looked the command up, so a mistake found by parseCommandLine is answered
// with the general usage line. After that usage() shows the line of the command itself, unless the
// name was unknown.
const CommandSpec* g_command = nullptr;

// Differs from fail() in that the text goes to standard error even with --json. The two do not
// mix, since the object goes to standard output.
int usage(const std::string& why) {
  if (g_json) printJson(errorObject(kUsage, why));
  std::fprintf(stderr, "oeshost: %s\n", why.c_str());
  if (g_command != nullptr)
    std::fprintf(stderr, "usage: %s\n'oeshost %s --help' for more.\n", commandUsage(*g_command).c_str(),
                 g_command->name);
  else
    std::fputs("usage: oeshost [OPTIONS] COMMAND [ARGS]\n'oeshost --help' for more.\n", stderr);
  return kUsage;
}

// The command line once read: the command, its arguments, and the options
// given (the last value of an option given twice).
struct Args {
  // Without the command itself, which parseCommandLine takes off the front.
  std::vector<std::string> positional;
  // Keyed by the name as it stands in kOptions, dashes included. A flag is stored with the value
  // "1".
  std::map<std::string, std::string> options;
  bool has(const char* name) const { return options.count(name) != 0; }
  // An option not given and one given an empty value look the same here. Where that matters use
  // has(), as cmdSignFile does to let --property "" through.
  std::string get(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

// Options anywhere on the line, before or after the command and its
// arguments (getopt_long permutes); "--" ends them.
int parseCommandLine(int argc, char** argv, std::string& command, Args& args) {
  std::vector<option> longs;
  // The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
  // option, so that the two can get different messages.
  std::string shorts = ":";
  std::vector<std::string> names;  // by the value getopt returns for long options
  for (const OptionSpec& o : kOptions) {
    if (o.name[1] != '-') {
      // A short option is known to getopt by its letter alone; the colon after the letter says
      // that it takes a value.
      shorts += o.name[1];
      if (o.value) shorts += ':';
      continue;
    }
    names.push_back(o.name);
    // Long options come back as 1000 plus their place in `names`, beyond the code of any short
    // option's letter: "--plugin" is 1000 and "--json" 1001. The push into `names` has to come
    // first, because the number is taken from its new size. getopt wants the name without its two
    // dashes, hence the + 2.
    longs.push_back({o.name + 2, o.value ? required_argument : no_argument, nullptr, 1000 + static_cast<int>(names.size()) - 1});
  }
  // -h is not in kOptions, so it is added by hand and renamed to --help once it has been read.
  shorts += 'h';
  // getopt_long finds the end of the array by this entry of zeros.
  longs.push_back({nullptr, 0, nullptr, 0});
  // getopt's own messages are switched off, since usage() reports the mistake and, with --json,
  // has to do so as an object.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
    if (c == '?') {
      // A long option given a value it does not take comes back with its own value.
      if (optopt >= 1000) return usage(names[static_cast<size_t>(optopt - 1000)] + " takes no value");
      // For an unknown short option optopt holds its letter. For an unknown long one it is 0, and
      // the text is taken from the argument getopt has just stepped past.
      const std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
      return usage("unknown option " + opt);
    }
    if (c == ':') {
      // A long option leaves its number, 1000 or more, in optopt. That is no character, so the
      // message takes the option as it was typed.
      const std::string opt = optopt != 0 && optopt < 1000 ? std::string("-") + static_cast<char>(optopt)
                                                            : std::string(argv[optind - 1]);
      return usage(opt + " needs a value");
    }
    std::string name = c >= 1000 ? names[static_cast<size_t>(c - 1000)] : std::string("-") + static_cast<char>(c);
    if (name == "-h") name = "--help";
    // optarg is null for a flag; the "1" only marks it as given.
    args.options[name] = optarg != nullptr ? optarg : "1";
  }
  // getopt_long has by now moved everything that is not an option to the end. "-j 4 verify a.ofd
  // --strict" leaves "verify" and "a.ofd" here, with -j as "4" and --strict as "1" in the options.
  for (int i = optind; i < argc; ++i) args.positional.emplace_back(argv[i]);
  if (!args.positional.empty()) {
    command = args.positional.front();
    args.positional.erase(args.positional.begin());
  }
  return kOk;
}

// write() may take only part of the data, as it can on a pipe or a full disk, so the loop goes on
// from where the last call stopped. Empty data succeeds without a call.
bool writeAll(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A signal that arrived before anything was written is no failure; the same piece is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, since repeating the call might go on for ever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes each output whose option was given to the file it names.
int writeOutputs(const Args& args, const std::vector<std::pair<const char*, const Bytes*>>& outputs) {
  // The outputs are handled in the order given and the first failure ends the loop, so files
  // before it are already in place and those after it are not written.
  for (const auto& o : outputs) {
    if (!args.has(o.first)) continue;
    std::string error;
    SafeOutput out;
    // commit() comes last, after the whole content has been written. writeAll gives no text of its
    // own, so an empty `error` is replaced by a general message.
    if (!out.open(args.get(o.first), error) || !writeAll(out.fd(), *o.second) || !out.commit(error))
      return fail(kFileError, error.empty() ? "cannot write " + args.get(o.first) : error);
  }
  return kOk;
}

// The one input file of a command; anything but kOk when it is not given or cannot be read.
int readInput(const Args& args, Bytes& out) {
  std::string error;
  if (!readWholeFile(args.positional[0], out, &error)) return fail(kFileError, error);
  return kOk;
}

int cmdInfo(OesPlugin& plugin) {
  OesPlugin::ProviderInfo p;
  // The four calls are made before anything is printed, so the output is either complete or a
  // single error.
  int rc = plugin.providerInfo(p);
  if (rc != 0) return pluginFail(plugin, "OES_GetProviderInfo", rc);
  std::string signMethod, digestMethod, time;
  if ((rc = plugin.signMethod(signMethod)) != 0) return pluginFail(plugin, "OES_GetSignMethod", rc);
  if ((rc = plugin.digestMethod(digestMethod)) != 0) return pluginFail(plugin, "OES_GetDigestMethod", rc);
  if ((rc = plugin.signDateTime(time)) != 0) return pluginFail(plugin, "OES_GetSignDateTime", rc);
  if (g_json) {
    printJson({{"ok", true},
               {"provider", q(p.name)},
               {"company", q(p.company)},
               {"version", q(p.version)},
               {"extension", q(p.extension)},
               {"signMethod", q(signMethod)},
               {"digestMethod", q(digestMethod)},
               {"signDateTime", q(time)},
               {"signDateTimeText", q(cliconv::showTime(time))}});
  } else {
    std::printf("provider:       %s\ncompany:        %s\nversion:        %s\nextension:      %s\n"
                "sign method:    %s\ndigest method:  %s\nsigning time:   %s\n",
                p.name.c_str(), p.company.c_str(), p.version.c_str(), p.extension.c_str(), signMethod.c_str(),
                digestMethod.c_str(), cliconv::showTime(time).c_str());
  }
  return kOk;
}

int cmdList(OesPlugin& plugin) {
  std::vector<OesPlugin::SealEntry> seals;
  int rc = plugin.sealList(seals);
  if (rc != 0) return pluginFail(plugin, "OES_GetSealList", rc);
  if (g_json) {
    QJsonArray a;
    // An empty token gives an empty array and success here; only commands that need a seal treat
    // that as an error.
    for (const auto& s : seals) a.append(QJsonObject{{"id", q(s.id)}, {"name", q(s.name)}});
    printJson({{"ok", true}, {"seals", a}});
  } else {
    for (const auto& s : seals) std::printf("%s\t%s\n", s.id.c_str(), s.name.c_str());
  }
  return kOk;
}

// The first seal of the token when no identifier is given.
int firstSealId(OesPlugin& plugin, std::string& id) {
  // Returns an exit code and not the plug-in's: a failure has been reported already, and the
  // caller just passes the code on. An empty list is a failure without a plug-in code, since the
  // call itself went well.
  std::vector<OesPlugin::SealEntry> seals;
  int rc = plugin.sealList(seals);
  if (rc != 0) return pluginFail(plugin, "OES_GetSealList", rc);
  if (seals.empty()) return fail(kPluginError, "the token holds no seal");
  id = seals.front().id;
  return kOk;
}

// The seal's times as shown: its validity from the seal itself, where the
// zone is written; the plug-in hands them out without it.
struct SealTimes {
  std::string start, end, created;
};
// The plug-in's times are the starting point. Where parseSeal can read the seal, its validity
// replaces them, each end on its own and only if it is not empty. The creation time stays the
// plug-in's.
SealTimes sealTimes(const Bytes& seal, const OesPlugin::SealInfo& info) {
  SealTimes t{cliconv::showTime(info.validStart), cliconv::showTime(info.validEnd), cliconv::showTime(info.created)};
  sealcheck::SealParts parts;
  std::string ignored;
  if (sealcheck::parseSeal(seal, parts, ignored)) {
    if (!parts.validStart.empty()) t.start = cliconv::showTime(parts.validStart);
    if (!parts.validEnd.empty()) t.end = cliconv::showTime(parts.validEnd);
  }
  return t;
}

int cmdSeal(OesPlugin& plugin, const Args& args) {
  Bytes seal;
  if (args.has("--file")) {
    std::string error;
    // A seal from a file takes the place of the token altogether: --id is not looked at, and the
    // seal goes through the same calls as one from the token.
    if (!readWholeFile(args.get("--file"), seal, &error)) return fail(kFileError, error);
  } else {
    std::string id = args.get("--id");
    if (id.empty()) {
      int e = firstSealId(plugin, id);
      if (e != kOk) return e;
    }
    int rc = plugin.seal(id, seal);
    if (rc != 0) return pluginFail(plugin, "OES_GetSeal", rc);
  }
  OesPlugin::SealInfo info;
  int rc = plugin.sealInfo(seal, info);
  // OES_BAD_SEAL_DATA does not end the command at once, because the plug-in may have filled in
  // elements nonetheless. They are then shown together with the code, and the command still ends
  // with kPluginError.
  if (rc != 0 && rc != OES_BAD_SEAL_DATA) return pluginFail(plugin, "OES_GetSealInfo", rc);
  // With no identifier either, there is nothing worth showing.
  if (rc == OES_BAD_SEAL_DATA && info.id.empty()) return pluginFail(plugin, "OES_GetSealInfo", rc);
  OesPlugin::Picture picture;
  int prc = plugin.sealImage(seal, picture);
  if (prc != 0) return pluginFail(plugin, "OES_GetSealImage", prc);
  // The files are written before anything is printed, so that a file that cannot be written gives
  // one error object and not a second object after the result. This also happens when the seal was
  // only partly readable.
  if (int e = writeOutputs(args, {{"--picture", &picture.data}, {"--cert", &info.holderCert}, {"--save", &seal}}))
    return e;
  const SealTimes times = sealTimes(seal, info);
  if (g_json) {
    QJsonObject o{{"ok", rc == 0},
                  {"id", q(info.id)},
                  {"version", q(info.version)},
                  {"vendorId", q(info.vendorId)},
                  {"type", q(info.type)},
                  {"name", q(info.name)},
                  {"holderCert", b64(info.holderCert)},
                  {"holder", q(sealcheck::certSubject(info.holderCert))},
                  {"validStart", q(info.validStart)},
                  {"validEnd", q(info.validEnd)},
                  {"created", q(info.created)},
                  {"maker", q(info.maker)},
                  {"makerAlgorithm", q(info.makerAlgorithm)},
                  {"pictureBytes", static_cast<int>(picture.data.size())},
                  {"pictureWidth", picture.width},
                  {"pictureHeight", picture.height},
                  {"sealBytes", static_cast<int>(seal.size())}};
    // "ok" is false in this case, but the elements stay in the object, unlike in one made by
    // errorObject.
    if (rc != 0) {
      o["code"] = rc;
      o["message"] = q(plugin.message(rc));
      o["gloss"] = cliconv::gloss(rc);
    }
    // The plain keys carry the plug-in's own strings; the "Text" keys carry what sealTimes made of
    // them, which may come from the seal itself.
    o["validStartText"] = q(times.start);
    o["validEndText"] = q(times.end);
    o["createdText"] = q(times.created);
    printJson(o);
  } else {
    std::printf("identifier:        %s\nformat version:    %s\nvendor:            %s\ntype:              %s\n"
                "name:              %s\nholder:            %s (%zu bytes)\nvalid from:        %s\n"
                "valid until:       %s\ncreated:           %s\nmaker:             %s\nmaker's algorithm: %s\n"
                "picture:           %zu bytes, %d x %d\n",
                info.id.c_str(), info.version.c_str(), info.vendorId.c_str(), info.type.c_str(), info.name.c_str(),
                sealcheck::certSubject(info.holderCert).c_str(), info.holderCert.size(), times.start.c_str(),
                times.end.c_str(), times.created.c_str(), info.maker.c_str(), info.makerAlgorithm.c_str(),
                picture.data.size(), picture.width, picture.height);
    if (rc != 0) std::printf("maker:             unreadable (%s)\n", cliconv::codeText(rc, plugin.message(rc)).c_str());
  }
  return rc == 0 ? kOk : kPluginError;
}

int cmdDigest(OesPlugin& plugin, const Args& args) {
  Bytes data;
  if (int e = readInput(args, data)) return e;
  // The method is asked of the plug-in and handed back to its digest call, so the tool does not
  // settle on an algorithm itself.
  std::string method;
  int rc = plugin.digestMethod(method);
  if (rc != 0) return pluginFail(plugin, "OES_GetDigestMethod", rc);
  Bytes digest;
  rc = plugin.digest(data, method, digest);
  if (rc != 0) return pluginFail(plugin, "OES_Digest", rc);
  if (g_json) {
    printJson({{"ok", true}, {"method", q(method)}, {"hex", q(hex(digest))}, {"base64", b64(digest)}});
  } else {
    // The digest, two spaces and the file name, as the usual checksum tools print it.
    std::printf("%s  %s\n", hex(digest).c_str(), args.positional[0].c_str());
  }
  return kOk;
}

int cmdSignFile(OesPlugin& plugin, const Args& args) {
  // main has checked the FILE argument but does not know that these two options are required. An
  // empty property is accepted, as long as the option is there.
  if (!args.has("-o") || !args.has("--property")) return usage("sign-file needs FILE, --property TEXT and -o SIGNATURE");
  Bytes data;
  if (int e = readInput(args, data)) return e;
  // Where the signature goes is known to be writable before the PIN is asked for.
  SafeOutput out;
  std::string error;
  if (!out.open(args.get("-o"), error)) return fail(kFileError, error);
  // A reader's order: provider (which empties the plug-in's seal cache), the
  // seal, the digest, then the signature.
  OesPlugin::ProviderInfo p;
  int rc = plugin.providerInfo(p);
  if (rc != 0) return pluginFail(plugin, "OES_GetProviderInfo", rc);
  std::string id = args.get("--seal");
  // Without --seal the identifier is settled here, because both seal() and sign() need the same
  // one.
  if (id.empty()) {
    int e = firstSealId(plugin, id);
    if (e != kOk) return e;
  }
  Bytes seal;
  if ((rc = plugin.seal(id, seal)) != 0) return pluginFail(plugin, "OES_GetSeal", rc);
  std::string method;
  if ((rc = plugin.digestMethod(method)) != 0) return pluginFail(plugin, "OES_GetDigestMethod", rc);
  Bytes digest, signature;
  if ((rc = plugin.digest(data, method, digest)) != 0) return pluginFail(plugin, "OES_Digest", rc);
  if ((rc = plugin.sign(id, args.get("--property"), digest, signature)) != 0)
    return pluginFail(plugin, "OES_Sign", rc);
  // commit() is reached only when the whole signature has been written to the open output.
  if (!writeAll(out.fd(), signature) || !out.commit(error))
    return fail(kFileError, error.empty() ? "cannot write " + args.get("-o") : error);
  if (g_json) {
    printJson({{"ok", true}, {"seal", q(id)}, {"digest", b64(digest)}, {"bytes", static_cast<int>(signature.size())},
               {"output", q(args.get("-o"))}});
  } else {
    std::printf("signed %s with seal %s: %zu bytes written to %s\n", args.positional[0].c_str(), id.c_str(),
                signature.size(), args.get("-o").c_str());
  }
  return kOk;
}

int cmdVerifyFile(OesPlugin& plugin, const Args& args) {
  Bytes sig;
  if (int e = readInput(args, sig)) return e;
  // Any code other than 0 is a result and not an error of the call, so the command ends with
  // kCheckFailed and prints the code with its text.
  int rc = plugin.verify(sig);
  const std::string text = rc == 0 ? "" : plugin.message(rc);
  if (g_json) {
    QJsonObject o{{"ok", rc == 0}, {"code", rc}};
    if (rc != 0) {
      o["message"] = q(text);
      o["gloss"] = cliconv::gloss(rc);
    }
    // For this code the plug-in could not read the data at all, so the reader adds what it can
    // tell of the structure itself.
    if (rc == OES_BAD_SIGNATURE_DATA) o["reason"] = q(sealcheck::describeUnreadable(sig));
    printJson(o);
  } else if (rc == 0) {
    std::printf("%s: the signature verifies\n", args.positional[0].c_str());
  } else {
    std::printf("%s: the signature does not verify (%s)\n", args.positional[0].c_str(),
                cliconv::codeText(rc, text).c_str());
    if (rc == OES_BAD_SIGNATURE_DATA) std::printf("  %s\n", sealcheck::describeUnreadable(sig).c_str());
  }
  return rc == 0 ? kOk : kCheckFailed;
}

int cmdSignInfo(OesPlugin& plugin, const Args& args) {
  Bytes sig;
  if (int e = readInput(args, sig)) return e;
  OesPlugin::SignInfo info;
  int rc = plugin.signInfo(sig, info);
  if (rc != 0) return pluginFail(plugin, "OES_GetSignInfo", rc);
  OesPlugin::Picture picture;
  if ((rc = plugin.signImage(sig, picture)) != 0) return pluginFail(plugin, "OES_GetSignImage", rc);
  if (int e = writeOutputs(args, {{"--picture", &picture.data}, {"--cert", &info.cert}, {"--seal-out", &info.seal}}))
    return e;
  OesPlugin::SealInfo seal;
  // The seal inside only lends its identifier and name to the output. The code is not looked at,
  // so a seal the plug-in objects to does not keep the signature's own elements from being shown.
  plugin.sealInfo(info.seal, seal);
  const std::string signer = sealcheck::certSubject(info.cert);
  if (g_json) {
    printJson({{"ok", true},
               {"version", static_cast<double>(info.version)},
               {"seal", b64(info.seal)},
               {"sealId", q(seal.id)},
               {"sealName", q(seal.name)},
               {"signDateTime", q(info.time)},
               {"signDateTimeText", q(cliconv::showTime(info.time))},
               {"dataHash", b64(info.dataHash)},
               {"property", q(info.property)},
               {"cert", b64(info.cert)},
               {"signer", q(signer)},
               {"signMethod", q(info.method)},
               {"signature", b64(info.value)},
               {"pictureBytes", static_cast<int>(picture.data.size())},
               {"pictureWidth", picture.width},
               {"pictureHeight", picture.height}});
  } else {
    std::printf("version:        %lld\nseal:           %s %s (%zu bytes)\nsigning time:   %s\n"
                "digest:         %s\nproperty:       %s\nsigner:         %s (%zu bytes)\n"
                "sign method:    %s\nsignature:      %s\npicture:        %zu bytes, %d x %d\n",
                info.version, seal.id.c_str(), seal.name.c_str(), info.seal.size(), cliconv::showTime(info.time).c_str(),
                hex(info.dataHash).c_str(), info.property.c_str(), signer.c_str(), info.cert.size(),
                info.method.c_str(), hex(info.value).c_str(), picture.data.size(), picture.width, picture.height);
  }
  return kOk;
}

// Takes two or four numbers: "30,40" gives x 30 and y 40 with a width and height of 0, which stand
// for the seal's own size, and "30,40,42,42" sets the size as well. `where` is changed only when
// the whole text is accepted.
bool parseAt(const std::string& text, ofdsign::Placement& where) {
  QStringList parts = q(text).split(',');
  if (parts.size() != 2 && parts.size() != 4) return false;
  double v[4] = {0, 0, 0, 0};
  for (int i = 0; i < parts.size(); ++i) {
    bool ok = false;
    v[i] = parts[i].trimmed().toDouble(&ok);
    if (!ok || v[i] < 0 || v[i] > 10000) return false;
  }
  // A width or height of 0 means "not given", so it cannot be asked for outright.
  if (parts.size() == 4 && (v[2] <= 0 || v[3] <= 0)) return false;
  where.x = v[0];
  where.y = v[1];
  where.w = v[2];
  where.h = v[3];
  return true;
}

// Progress of long work on standard error, when that is a terminal: shown
// only once the work has taken a second, and cleared at the end.
struct Progress {
  // Whether a progress line stands on the terminal now; clear() erases it only then, so quick work
  // writes nothing at all.
  static bool& shown() {
    static bool s = false;
    return s;
  }
  // The time of the first report, with 0 meaning that there has been none. clear() leaves it
  // alone, so the one-second wait applies once in a run.
  static double& started() {
    static double t = 0;
    return t;
  }
  static double now() {
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so the wait cannot be cut
    // short or drawn out by that.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
  static void report(const char* stage, double done) {
    if (started() == 0) started() = now();
    if (now() - started() < 1.0) return;
    static int last = -1;
    // `done` is a fraction from 0 to 1: 0.427 is shown as 42%, as the cast drops the rest.
    const int percent = static_cast<int>(done * 100);
    // The line is redrawn only when the whole percentage changes. The test of shown() lets the
    // same percentage be drawn again after clear() has erased it.
    if (percent == last && shown()) return;
    last = percent;
    // The carriage return goes back to the start of the line and the escape sequence erases what
    // is left of a longer text. No newline is written, so the next report overwrites this one.
    std::fprintf(stderr, "\roeshost: %s %3d%%\033[K", stage, percent);
    std::fflush(stderr);
    shown() = true;
  }
  static void clear() {
    if (shown()) std::fputs("\r\033[K", stderr);
    shown() = false;
  }
};

int cmdSign(OesPlugin& plugin, const Args& args) {
  if (args.positional.size() != 1 || !args.has("-o") || !args.has("--at"))
    return usage("sign needs DOC.ofd, --at X,Y[,W,H] and -o OUT.ofd");
  ofdsign::Placement where;
  where.sealId = args.get("--seal");
  if (!parseAt(args.get("--at"), where)) return usage("--at takes X,Y or X,Y,W,H in millimetres");
  if (args.has("--page")) {
    bool ok = false;
    where.page = q(args.get("--page")).toInt(&ok);
    // Pages are counted from 1. Without the option where.page keeps the default it has in
    // Placement.
    if (!ok || where.page < 1) return usage("--page takes a page number from 1");
  }
  where.allowOutside = args.has("--allow-outside");
  // With --json, or with standard error going to a file or pipe, no callback is set, and control
  // characters do not end up in a log.
  if (!g_json && isatty(STDERR_FILENO)) where.progress = Progress::report;
  ofdsign::SignResult result;
  const bool placed = ofdsign::sign(plugin, args.positional[0], args.get("-o"), where, result);
  // Has to come before any message, on success as on failure, or the text would follow the
  // progress line on the same row.
  Progress::clear();
  if (!placed) {
    // A refused placement counts as a mistake on the command line. It goes through fail() and not
    // usage(), because the reason says more than the usage line would.
    if (result.placementRefused) return fail(kUsage, result.error);
    // A code of 0 means that no plug-in call failed, so the trouble lies with the document or the
    // output file.
    if (result.code == 0) return fail(kFileError, result.error);
    // The text names the call, the code, the plug-in's text and the gloss already.
    if (!g_json) return fail(kPluginError, result.error);
    // Here the code and the plug-in's text go into keys of their own, besides the full text in
    // "error".
    printJson(errorObject(kPluginError, result.error, result.code, plugin.message(result.code)));
    return kPluginError;
  }
  if (g_json) {
    printJson({{"ok", true},
               {"output", q(args.get("-o"))},
               {"seal", q(result.sealId)},
               {"signature", q("/" + result.signaturePath)},
               {"references", result.references}});
  } else {
    std::printf("placed seal %s on page %d of %s: /%s (%d files protected), written to %s\n",
                result.sealId.c_str(), where.page, args.positional[0].c_str(), result.signaturePath.c_str(),
                result.references, args.get("-o").c_str());
  }
  return kOk;
}

// Package paths as verify shows them, from the package root.
QJsonArray paths(const std::vector<std::string>& files) {
  QJsonArray a;
  for (const std::string& f : files) a.append(q("/" + f));
  return a;
}
std::string pathList(const std::vector<std::string>& files) {
  std::string text;
  // Files "OFD.xml" and "Doc_0/Document.xml" become "/OFD.xml, /Doc_0/Document.xml"; an empty list
  // gives an empty text.
  for (const std::string& f : files) text += (text.empty() ? "/" : ", /") + f;
  return text;
}

// One document checked: its exit code, and what is printed for it.
struct Verdict {
  // One of kOk, kCheckFailed or kFileError, as verifyOne sets it.
  int exit = kOk;
  QJsonObject json;  // the whole report, or the error object; made for --json only
  std::string line;  // the one-line verdict of a batch
};

QJsonObject reportJson(const ofdsign::VerifyReport& report, const ofdsign::VerifyOptions& options,
                       const std::vector<checklines::View>& views, const std::string& level) {
  QJsonArray sigs;
  for (const auto& s : report.signatures) {
    QJsonArray checks;
    for (const auto& c : s.checks) checks.append(QJsonObject{{"name", q(c.name)}, {"ok", c.ok}, {"detail", q(c.detail)}});
    QJsonObject o{{"id", q(s.id)},         {"path", q("/" + s.path)},  {"status", ofdsign::statusName(s.status)},
                  {"reason", q(s.reason)}, {"sealId", q(s.sealId)},    {"sealName", q(s.sealName)},
                  {"signDateTime", q(s.signTime)}, {"signDateTimeText", q(cliconv::showTime(s.signTime))},
                  {"property", q(s.property)}, {"signer", q(s.signer)}, {"checks", checks}};
    // The picture and the note are keys only when there is something to say, while "uncovered" is
    // there even as an empty list.
    if (!s.pictureFile.empty()) o["picture"] = q(s.pictureFile);
    if (!s.note.empty()) o["note"] = q(s.note);
    o["uncovered"] = paths(s.uncovered);
    // Signatures are numbered from 1, and the views were made in the order of report.signatures,
    // so signature 1 belongs to views[0]. The two lists must stay in step.
    const checklines::View& view = views[static_cast<size_t>(s.index - 1)];
    if (view.shown) o["levels"] = view.json;
    sigs.append(o);
  }
  QJsonObject o{{"ok", report.allValid()},
                {"strict", options.strict},
                {"level", q(level)},
                {"signatures", sigs},
                {"digestedFiles", report.digestCalls},
                {"document", q("/" + report.shownDocument)},
                {"uncovered", paths(report.uncovered)}};
  // Left out when the package names the right document, so the presence of the key is itself the
  // finding.
  if (!report.wrongDocument.empty()) o["wrongDocument"] = q(report.wrongDocument);
  return o;
}

// What the signatures together leave unprotected of what a reader draws:
// a warning, under --strict a failure.
std::string uncoveredText(const ofdsign::VerifyReport& report, const ofdsign::VerifyOptions& options) {
  return std::string(options.strict ? "FAIL" : "warning:") +
         " drawn but not protected by any signature: " + pathList(report.uncovered);
}

void printReport(const ofdsign::VerifyReport& report, const ofdsign::VerifyOptions& options,
                 const std::vector<checklines::View>& views, const std::string& level) {
  const std::string checked = checklines::checkedText(level);
  size_t valid = 0;
  for (const auto& s : report.signatures) {
    // The comparison adds 1 for a valid signature and 0 for any other.
    valid += s.status == ofdsign::Status::Valid;
    std::string status = ofdsign::statusName(s.status);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const checklines::View& view = views[static_cast<size_t>(s.index - 1)];
    std::printf("signature %d (/%s): %s%s%s%s%s%s\n", s.index, s.path.c_str(), status.c_str(),
                view.shown ? ", " : "", view.shown ? checked.c_str() : "", s.note.empty() ? "" : " (", s.note.c_str(),
                s.note.empty() ? "" : ")");
    // Without a seal identifier the whole line is left out, the signing time and the signer
    // included.
    if (!s.sealId.empty())
      std::printf("  seal %s %s, signed %s by %s\n", s.sealId.c_str(), s.sealName.c_str(),
                  cliconv::showTime(s.signTime).c_str(), s.signer.c_str());
    checklines::print(view);
    for (const auto& c : s.checks)
      std::printf("  %-4s %s%s%s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.empty() ? "" : ": ",
                  c.detail.c_str());
    if (s.status == ofdsign::Status::Unreadable) std::printf("  cannot read it: %s\n", s.reason.c_str());
    if (!s.pictureFile.empty()) std::printf("  picture written to %s\n", s.pictureFile.c_str());
    if (!s.uncovered.empty()) std::printf("  not protected by this signature: %s\n", pathList(s.uncovered).c_str());
  }
  if (!report.wrongDocument.empty()) std::printf("FAIL %s\n", report.wrongDocument.c_str());
  if (!report.uncovered.empty()) std::printf("%s\n", uncoveredText(report, options).c_str());
  std::printf("%zu of %zu signature(s) valid, %s%s\n", valid, report.signatures.size(), checked.c_str(),
              options.strict ? " (strict)" : "");
}

Verdict verifyOne(OesPlugin& plugin, const std::string& path, const ofdsign::VerifyOptions& options,
                  ofdsign::VerifyReport& report, std::vector<checklines::View>* shown = nullptr) {
  Verdict v;
  // Gives nothing back directly; a failure to open or read the package shows in report.error, and
  // all else in the report's signatures and lists.
  ofdsign::verify(plugin, path, options, report);
  // Each check behind the plug-in's code, with the plug-in's own check code.
  const std::string level = checklines::settingsLevel();
  std::vector<checklines::View> views;
  for (const auto& s : report.signatures) views.push_back(checklines::judge(s, level));
  // A document that could not be checked returns here, before `shown` is filled. A caller must
  // therefore look for kFileError before it gives the views to printReport, which indexes them by
  // signature number.
  if (!report.error.empty()) {
    v.exit = kFileError;
    if (g_json) v.json = errorObject(kFileError, report.error);
    v.line = path + ": ERROR: " + report.error;
    return v;
  }
  v.exit = report.allValid() ? kOk : kCheckFailed;
  if (g_json) v.json = reportJson(report, options, views, level);
  size_t valid = 0;
  const ofdsign::SignatureReport* first = nullptr;
  for (const auto& s : report.signatures) {
    valid += s.status == ofdsign::Status::Valid;
    // The one-line verdict explains only the first signature that is not valid; the full list is
    // in the JSON or in the report of a single document.
    if (first == nullptr && s.status != ofdsign::Status::Valid) first = &s;
  }
  // With two signatures, one of them failing, the line reads "a.ofd: INVALID, ... (1 of 2
  // signature(s) valid); signature 2 ...", with the status and the reason at the end.
  v.line = path + ": " + (v.exit == kOk ? "VALID" : "INVALID") + ", " + checklines::checkedText(level) + " (" +
           std::to_string(valid) + " of " +
           std::to_string(report.signatures.size()) + " signature(s) valid" + (options.strict ? ", strict" : "") + ")";
  if (first != nullptr)
    v.line += "; signature " + std::to_string(first->index) + " " + ofdsign::statusName(first->status) + ": " +
              first->reason;
  if (!report.wrongDocument.empty()) v.line += "; FAIL " + report.wrongDocument;
  if (!report.uncovered.empty()) v.line += "; " + uncoveredText(report, options);
  if (shown != nullptr) *shown = std::move(views);
  return v;
}

// A verdict across a pipe from a worker: its index, exit code and JSON.
bool writeVerdict(int fd, uint32_t index, const Verdict& v) {
  const QByteArray json = g_json ? QJsonDocument(v.json).toJson(QJsonDocument::Compact) : QByteArray();
  std::string rec;
  // The numbers go out in the machine's own byte order, which is enough between a process and its
  // fork.
  auto put32 = [&](uint32_t x) { rec.append(reinterpret_cast<const char*>(&x), 4); };
  // The header is four 32-bit numbers, 16 octets: index, exit code, length of the line, length of
  // the JSON. The two texts follow without a separator, so the lengths must be those of exactly
  // what is appended. verifyInWorkers takes the record apart in the same order.
  put32(index);
  put32(static_cast<uint32_t>(v.exit));
  put32(static_cast<uint32_t>(v.line.size()));
  put32(static_cast<uint32_t>(json.size()));
  rec += v.line;
  rec.append(json.constData(), static_cast<size_t>(json.size()));
  const Bytes b(rec.begin(), rec.end());
  return writeAll(fd, b);
}

// Documents checked by `jobs` worker processes, forked once the plug-in is
// loaded (so it is loaded once): the plug-in promises nothing about threads,
// and a process each keeps one document's trouble from the others. Each
// takes the next document from a shared counter; verdicts come back in
// pipes and are handed to `shown` in the documents' order as soon as all
// before them are in.
// A worker just forked may run first on its parent's processor and keep the
// parent from it for a whole time slice (4 ms here), while the parent has
// more workers to start and other processors are idle. Such a worker moves
// off that processor before it starts (allowed everywhere else for a moment,
// then everywhere it was allowed again), which takes microseconds.
void leaveParentsCpu(int parentCpu) {
  // Nothing is done when the parent's processor is unknown (-1) or when the worker already runs on
  // another.
  if (parentCpu < 0 || sched_getcpu() != parentCpu) return;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t others = allowed;
  CPU_CLR(parentCpu, &others);
  // Leaving the processor out of the allowed set makes the kernel move the worker at once, and the
  // second call gives it the full set back without moving it. If the parent's processor is the
  // only one allowed, the count is 0 and the worker stays.
  if (CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0)
    sched_setaffinity(0, sizeof allowed, &allowed);
}

// Works in three stages: it forks the workers, collects their records until all pipes are closed,
// and checks in this process whatever is still missing. The verdicts returned stand in the order
// of `docs`, whichever worker finished first.
std::vector<Verdict> verifyInWorkers(OesPlugin& plugin, const std::vector<std::string>& docs,
                                     const ofdsign::VerifyOptions& options, int jobs,
                                     const std::function<void(const Verdict&)>& shown) {
  std::vector<Verdict> out(docs.size());
  std::vector<bool> have(docs.size(), false);
  // The first document not yet handed to `shown`. If document 2 is in before document 1, it waits
  // in `out` with its mark in `have`, and both are shown once document 1 arrives.
  size_t nextShown = 0;
  // The counter has to lie in a shared mapping: ordinary memory is copied by fork, and each worker
  // would then count for itself and check all the documents.
  void* shared = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Without a counter no worker is started, and the loop at the end checks all documents here, one
  // after the other.
  if (shared == MAP_FAILED) jobs = 0;
  auto* next = shared == MAP_FAILED ? nullptr : new (shared) std::atomic<uint32_t>(0);
  // Buffered output is written out before the forks, so that no worker starts with a copy of text
  // that might then appear twice.
  std::fflush(stdout);
  std::fflush(stderr);
  struct Worker {
    pid_t pid;
    int fd;
    std::string buf;
  };
  std::vector<Worker> workers;
  for (int w = 0; w < jobs; ++w) {
    int p[2];
    // A pipe or a fork that fails only means fewer workers; those already running take the
    // remaining documents from the counter.
    if (pipe2(p, O_CLOEXEC) != 0) break;
    const int parentCpu = w + 1 < jobs ? sched_getcpu() : -1;  // the last leaves the parent nothing to start
    const pid_t pid = fork();
    if (pid == 0) {
      leaveParentsCpu(parentCpu);
      close(p[0]);
      // fetch_add gives each index to one worker. With 3 documents and 2 workers the indexes 0, 1
      // and 2 are handed out, and then 3 and 4, which are past the end and stop one worker each.
      for (uint32_t i; (i = next->fetch_add(1)) < docs.size();) {
        ofdsign::VerifyReport report;
        if (!writeVerdict(p[1], i, verifyOne(plugin, docs[i], options, report))) break;
      }
      // _exit skips the exit handlers and the stdio buffers that the worker has from its parent;
      // running them here would repeat the parent's own clean-up.
      _exit(0);
    }
    // The parent must give up its copy of the write end, or the pipe would not report its end when
    // the worker exits. Doing it before the next fork also keeps that copy out of later workers.
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      break;
    }
    workers.push_back({pid, p[0], {}});
  }
  while (true) {
    std::vector<pollfd> fds;
    for (const Worker& w : workers)
      if (w.fd >= 0) fds.push_back({w.fd, POLLIN, 0});
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (Worker& w : workers) {
      if (w.fd < 0) continue;
      char buf[65536];
      const ssize_t n = read(w.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(w.fd);
        w.fd = -1;
        continue;
      }
      w.buf.append(buf, static_cast<size_t>(n));
      // One read may bring part of a record or several of them, so octets are gathered in the
      // worker's buffer and whole records are taken off its front.
      while (w.buf.size() >= 16) {
        uint32_t h[4];
        std::memcpy(h, w.buf.data(), 16);
        // With a line of 40 octets and 200 of JSON, a record has 16 + 40 + 200 = 256 octets; until
        // they are all there it stays in the buffer. The cast makes the sum a size_t, which 32
        // bits might not hold.
        if (w.buf.size() < 16 + static_cast<size_t>(h[2]) + h[3]) break;
        // The index is checked before it is used on `out` and `have`; a record with one out of
        // range is dropped.
        if (h[0] < docs.size()) {
          Verdict& v = out[h[0]];
          v.exit = static_cast<int>(h[1]);
          v.line = w.buf.substr(16, h[2]);
          if (h[3] != 0)
            v.json = QJsonDocument::fromJson(QByteArray::fromStdString(w.buf.substr(16 + h[2], h[3]))).object();
          have[h[0]] = true;
        }
        w.buf.erase(0, 16 + static_cast<size_t>(h[2]) + h[3]);
      }
    }
    while (nextShown < docs.size() && have[nextShown]) shown(out[nextShown++]);
  }
  // The workers are waited for so that none is left behind as a zombie. Their exit status is not
  // needed, because a missing verdict shows in `have`.
  for (const Worker& w : workers) waitpid(w.pid, nullptr, 0);
  if (shared != MAP_FAILED) munmap(shared, sizeof(std::atomic<uint32_t>));
  // A document whose worker ended without a verdict (or no worker could
  // start) is checked here, so that every document gets one.
  for (size_t i = nextShown; i < docs.size(); ++i) {
    // Verdicts that came in but had to wait for an earlier document are only shown here, not made
    // again.
    if (!have[i]) {
      ofdsign::VerifyReport report;
      out[i] = verifyOne(plugin, docs[i], options, report);
    }
    shown(out[i]);
  }
  return out;
}

int cmdVerify(OesPlugin& plugin, const Args& args) {
  ofdsign::VerifyOptions options;
  options.strict = args.has("--strict");
  options.pictureDir = args.get("--pictures");
  int jobs = 1;
  if (args.has("-j")) {
    bool ok = false;
    jobs = q(args.get("-j")).toInt(&ok);
    if (!ok || jobs < 1 || jobs > 256) return usage("-j takes a number of workers from 1 to 256");
  }
  const std::vector<std::string>& docs = args.positional;
  if (docs.size() > 1 && !options.pictureDir.empty())
    return usage("--pictures takes one document: the pictures of several would share names");
  // One document gets the full report and no worker, whatever -j says. Several get a line each, or
  // one JSON object for them all.
  if (docs.size() == 1) {
    ofdsign::VerifyReport report;
    std::vector<checklines::View> views;
    const Verdict v = verifyOne(plugin, docs[0], options, report, &views);
    // The report is not printed in this case: verifyOne has left `views` empty.
    if (v.exit == kFileError) return fail(kFileError, report.error);
    if (g_json) printJson(v.json);
    else printReport(report, options, views, checklines::settingsLevel());
    return v.exit;
  }
  std::vector<Verdict> verdicts;
  auto show = [](const Verdict& v) {
    if (!g_json) std::printf("%s\n", v.line.c_str());
  };
  if (jobs > 1) {
    // More workers than documents would find nothing to do, so -j 8 with 3 documents starts 3.
    verdicts = verifyInWorkers(plugin, docs, options, std::min<int>(jobs, static_cast<int>(docs.size())), show);
  } else {
    for (const std::string& d : docs) {
      ofdsign::VerifyReport report;
      verdicts.push_back(verifyOne(plugin, d, options, report));
      show(verdicts.back());
    }
  }
  int worst = kOk;
  bool allOk = true;
  QJsonArray list;
  for (size_t i = 0; i < docs.size(); ++i) {
    const Verdict& v = verdicts[i];
    // Exit codes of 0, 1 and 5 for three documents make the command end with 5.
    worst = std::max(worst, v.exit);
    allOk = allOk && v.exit == kOk;
    // In text mode each verdict was printed as it came in, so only the exit code is left to work
    // out.
    if (!g_json) continue;
    QJsonObject o = v.json;
    // "document" is the one of the package a reader shows; this is the file.
    o["file"] = q(docs[i]);
    o["exit"] = v.exit;
    list.append(o);
  }
  if (g_json) printJson({{"ok", allOk}, {"strict", options.strict}, {"documents", list}, {"exit", worst}});
  return worst;
}

// The sample's font metrics, from the module that holds Qt's GUI part
// (samplefonts.h), which only this command loads.
class SampleFonts {
 public:
  // argc is taken by reference because the module's open function gets its address. A failure at
  // any step leaves fonts_ null and a text in error_, which the caller has to ask for with ok().
  SampleFonts(int& argc, char** argv) {
    module_ = dlopen(SEAL_OESHOST_FONTS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      // dlerror() clears its message once read, so it is called once and the result kept; it may
      // also be null.
      const char* why = dlerror();
      error_ = std::string("cannot load oeshost's font module " SEAL_OESHOST_FONTS_PATH ": ") +
               (why != nullptr ? why : "unknown reason");
      return;
    }
    auto open = reinterpret_cast<OeshostFontsOpenFn>(dlsym(module_, "oeshostFontsOpen"));
    advance_ = reinterpret_cast<OeshostFontsAdvanceFn>(dlsym(module_, "oeshostFontsAdvance"));
    close_ = reinterpret_cast<OeshostFontsCloseFn>(dlsym(module_, "oeshostFontsClose"));
    // All three functions are required before the first is called, so that fonts that were opened
    // can also be closed.
    if (open == nullptr || advance_ == nullptr || close_ == nullptr) {
      error_ = "oeshost's font module " SEAL_OESHOST_FONTS_PATH " lacks an entry point";
      return;
    }
    fonts_ = open(&argc, argv, ofd::kSampleFont, ofd::kSampleFontSize);
    if (fonts_ == nullptr) error_ = std::string("cannot open the sample's font ") + ofd::kSampleFont;
  }
  ~SampleFonts() {
    // Null when the constructor failed; close_ may then be null as well.
    if (fonts_ != nullptr) close_(fonts_);
    // The module stays loaded: Qt's GUI part may leave handlers behind that
    // run at exit.
  }
  SampleFonts(const SampleFonts&) = delete;
  SampleFonts& operator=(const SampleFonts&) = delete;
  bool ok() const { return fonts_ != nullptr; }
  const std::string& error() const { return error_; }
  // May be called only when ok() is true, since neither pointer is tested here.
  double operator()(uint32_t ch) const { return advance_(fonts_, ch); }

 private:
  void* module_ = nullptr;
  OeshostFonts* fonts_ = nullptr;
  OeshostFontsAdvanceFn advance_ = nullptr;
  OeshostFontsCloseFn close_ = nullptr;
  std::string error_;
};

int cmdSample(int argc, char** argv, const Args& args) {
  std::string text = args.has("--text") ? args.get("--text")
                                        : "Sample document 示例文档\n"
                                          "This is a sample OFD document, written to place seals on and check them. "
                                          "这是一份示例文档，用于加盖电子印章并验证印章。\n"
                                          "\n"
                                          "Signed by: ________________    签章：________________";
  // The text is laid out with these measures, so a document is not begun unless the font could be
  // opened.
  const SampleFonts advances(argc, argv);
  if (!advances.ok()) return fail(kFileError, advances.error());
  OfdPackage package;
  // std::cref passes the object by reference, as SampleFonts cannot be copied: a copy would close
  // the same fonts twice.
  for (auto& f : ofd::sampleDocument("Sample document", text, std::cref(advances)))
    package.put(f.name, std::move(f.data));
  std::string error;
  if (!package.write(args.positional[0], error)) return fail(kFileError, error);
  if (g_json) printJson({{"ok", true}, {"output", q(args.positional[0])}});
  else std::printf("wrote the sample document %s\n", args.positional[0].c_str());
  return kOk;
}
}  // namespace

int main(int argc, char** argv) {
  std::string command;
  Args args;
  // --json counts even when the line is wrong, so that the error comes as JSON.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) g_json = g_json || std::strcmp(argv[i], "--json") == 0;
  // A code other than kOk means the mistake has been reported already.
  if (int e = parseCommandLine(argc, argv, command, args)) return e;
  // Set before the checks below, so that usage() can name the command in what they report.
  g_command = commandNamed(command);
  // Comes before the test for a command, so that --version works alone and also wins over any
  // command on the line.
  if (args.has("--version")) {
    if (g_json) printJson({{"ok", true}, {"program", "oeshost"}, {"version", SEAL_VERSION}});
    else std::printf("oeshost %s\n", SEAL_VERSION);
    return kOk;
  }
  if (command.empty()) {
    if (args.has("--help")) {
      std::fputs(generalHelp().c_str(), stdout);
      return kOk;
    }
    return usage("no command given");
  }
  if (command == "help") {
    const CommandSpec* about = args.positional.empty() ? nullptr : commandNamed(args.positional[0]);
    // An unknown name after "help" gets the general help and still ends with success.
    std::fputs(about != nullptr ? commandHelp(*about).c_str() : generalHelp().c_str(), stdout);
    return kOk;
  }
  if (g_command == nullptr) return usage("unknown command " + command);
  // Help comes before the checks of options and arguments, so "oeshost sign --help" works without
  // a document.
  if (args.has("--help")) {
    std::fputs(commandHelp(*g_command).c_str(), stdout);
    return kOk;
  }
  for (const auto& o : args.options) {
    const auto& own = g_command->options;
    // The parser accepts every known option for every command; here those that the command does
    // not take are refused, so that none is silently ignored.
    if (std::find(own.begin(), own.end(), o.first) == own.end() &&
        std::find(kGlobalOptions.begin(), kGlobalOptions.end(), o.first) == kGlobalOptions.end())
      return usage(command + " takes no option " + o.first);
  }
  const size_t n = args.positional.size();
  if (n < g_command->minArgs || n > g_command->maxArgs) {
    if (g_command->maxArgs == 0) return usage(command + " takes no arguments");
    return usage(command + " needs " + g_command->args);
  }
  // sample and trust run before the plug-in is loaded, so they work where it is missing or cannot
  // be loaded.
  if (command == "sample") return cmdSample(argc, argv, args);
  if (command == "trust") {
    const TrustSettingsReport r = trustSettings();
    if (g_json)
      printJson(r.json);
    else
      std::fputs(r.text.c_str(), stdout);
    return r.usable ? kOk : kCheckFailed;
  }

  OesPlugin plugin;
  if (!plugin.load(args.has("--plugin") ? args.get("--plugin") : std::string(SEAL_PLUGIN_PATH)))
    return fail(kNoPlugin, plugin.error());
  if (command == "info") return cmdInfo(plugin);
  if (command == "list") return cmdList(plugin);
  if (command == "seal") return cmdSeal(plugin, args);
  if (command == "digest") return cmdDigest(plugin, args);
  if (command == "sign-file") return cmdSignFile(plugin, args);
  if (command == "verify-file") return cmdVerifyFile(plugin, args);
  if (command == "sign-info") return cmdSignInfo(plugin, args);
  if (command == "sign") return cmdSign(plugin, args);
  // Only verify is left: the name was found in kCommands, and every other row has been dealt with.
  return cmdVerify(plugin, args);
}
