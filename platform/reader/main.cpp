// oeshost: drives the seal plug-in through its exports, as an OFD reader does.
// See README.md for the commands and the exit codes.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oesplugin.h"
#include "ofdpackage.h"
#include "ofdsign.h"
#include "ofdxml.h"
#include "sealcheck.h"
#include "sealconfig.h"
#include "trustcmd.h"

namespace {

enum Exit { kOk = 0, kCheckFailed = 1, kUsage = 2, kNoPlugin = 3, kPluginError = 4, kFileError = 5 };

const char kUsageText[] =
    "usage: oeshost [--plugin PATH] [--json] COMMAND [ARGS]\n"
    "  info                                    provider, methods and signing time\n"
    "  list                                    seals on the token\n"
    "  seal [--id ID | --file SEAL.esl] [--picture F] [--cert F] [--save F]\n"
    "                                          all elements of a seal\n"
    "  digest FILE                             digest of a file\n"
    "  sign-file FILE --property TEXT [--seal ID] -o SIGNATURE\n"
    "                                          sign a file's digest\n"
    "  verify-file SIGNATURE                   verify a signature file\n"
    "  sign-info SIGNATURE [--picture F] [--seal-out F] [--cert F]\n"
    "                                          elements and picture of a signature\n"
    "  sign DOC.ofd [--seal ID] [--page N] --at X,Y[,W,H] -o OUT.ofd\n"
    "                                          place a seal on an OFD document\n"
    "  verify DOC.ofd [--strict] [--pictures DIR]\n"
    "                                          check every seal of an OFD document\n"
    "  sample OUT.ofd [--text TEXT]            write a one-page OFD document\n"
    "  trust                                   the plug-in's verification settings, anchors and CRLs\n"
    "exit codes: 0 done, 1 a check failed, 2 usage, 3 plug-in not loadable,\n"
    "            4 plug-in call failed, 5 file or package error\n";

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
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

void printJson(const QJsonObject& o) {
  std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
}

int fail(int exitCode, const std::string& text, int pluginCode = 0, const std::string& pluginText = "") {
  if (g_json) {
    QJsonObject o{{"ok", false}, {"error", q(text)}, {"exit", exitCode}};
    if (pluginCode != 0) {
      o["code"] = pluginCode;
      o["message"] = q(pluginText);
    }
    printJson(o);
  } else {
    std::fprintf(stderr, "oeshost: %s", text.c_str());
    if (pluginCode != 0) std::fprintf(stderr, " (%d: %s)", pluginCode, pluginText.c_str());
    std::fputc('\n', stderr);
  }
  return exitCode;
}

int pluginFail(OesPlugin& plugin, const char* call, int code) {
  return fail(kPluginError, std::string(call) + " failed", code, plugin.message(code));
}

// Arguments after the command: positionals and --name value options; flags
// are the options that take no value.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::string error;

  Args(int argc, char** argv, int from, const std::vector<std::string>& valued,
       const std::vector<std::string>& flags) {
    for (int i = from; i < argc; ++i) {
      std::string a = argv[i];
      if (a.size() > 1 && a[0] == '-') {
        bool known = false;
        for (const std::string& v : valued)
          if (a == v) {
            if (i + 1 >= argc) {
              error = a + " needs a value";
              return;
            }
            options[a] = argv[++i];
            known = true;
          }
        for (const std::string& f : flags)
          if (a == f) {
            options[a] = "1";
            known = true;
          }
        if (!known) {
          error = "unknown option " + a;
          return;
        }
      } else {
        positional.push_back(a);
      }
    }
  }
  bool has(const char* name) const { return options.count(name) != 0; }
  std::string get(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "oeshost: %s\n", why.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// Writes each output whose option was given to the file it names.
int writeOutputs(const Args& args, const std::vector<std::pair<const char*, const Bytes*>>& outputs) {
  for (const auto& o : outputs)
    if (args.has(o.first) && !writeWholeFile(args.get(o.first), *o.second))
      return fail(kFileError, "cannot write " + args.get(o.first));
  return kOk;
}

// The one input file of a command; anything but kOk when it is not given or cannot be read.
int readInput(const Args& args, const char* usageText, Bytes& out) {
  if (args.positional.size() != 1) return usage(usageText);
  if (!readWholeFile(args.positional[0], out)) return fail(kFileError, "cannot read " + args.positional[0]);
  return kOk;
}

int cmdInfo(OesPlugin& plugin) {
  OesPlugin::ProviderInfo p;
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
               {"signDateTime", q(time)}});
  } else {
    std::printf("provider:       %s\ncompany:        %s\nversion:        %s\nextension:      %s\n"
                "sign method:    %s\ndigest method:  %s\nsigning time:   %s\n",
                p.name.c_str(), p.company.c_str(), p.version.c_str(), p.extension.c_str(), signMethod.c_str(),
                digestMethod.c_str(), time.c_str());
  }
  return kOk;
}

int cmdList(OesPlugin& plugin) {
  std::vector<OesPlugin::SealEntry> seals;
  int rc = plugin.sealList(seals);
  if (rc != 0) return pluginFail(plugin, "OES_GetSealList", rc);
  if (g_json) {
    QJsonArray a;
    for (const auto& s : seals) a.append(QJsonObject{{"id", q(s.id)}, {"name", q(s.name)}});
    printJson({{"ok", true}, {"seals", a}});
  } else {
    for (const auto& s : seals) std::printf("%s\t%s\n", s.id.c_str(), s.name.c_str());
  }
  return kOk;
}

// The first seal of the token when no identifier is given.
int firstSealId(OesPlugin& plugin, std::string& id) {
  std::vector<OesPlugin::SealEntry> seals;
  int rc = plugin.sealList(seals);
  if (rc != 0) return pluginFail(plugin, "OES_GetSealList", rc);
  if (seals.empty()) return fail(kPluginError, "the token holds no seal");
  id = seals.front().id;
  return kOk;
}

int cmdSeal(OesPlugin& plugin, const Args& args) {
  Bytes seal;
  if (args.has("--file")) {
    if (!readWholeFile(args.get("--file"), seal)) return fail(kFileError, "cannot read " + args.get("--file"));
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
  if (rc != 0 && rc != OES_BAD_SEAL_DATA) return pluginFail(plugin, "OES_GetSealInfo", rc);
  if (rc == OES_BAD_SEAL_DATA && info.id.empty()) return pluginFail(plugin, "OES_GetSealInfo", rc);
  OesPlugin::Picture picture;
  int prc = plugin.sealImage(seal, picture);
  if (prc != 0) return pluginFail(plugin, "OES_GetSealImage", prc);
  if (int e = writeOutputs(args, {{"--picture", &picture.data}, {"--cert", &info.holderCert}, {"--save", &seal}}))
    return e;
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
    if (rc != 0) {
      o["code"] = rc;
      o["message"] = q(plugin.message(rc));
    }
    printJson(o);
  } else {
    std::printf("identifier:        %s\nformat version:    %s\nvendor:            %s\ntype:              %s\n"
                "name:              %s\nholder:            %s (%zu bytes)\nvalid from:        %s\n"
                "valid until:       %s\ncreated:           %s\nmaker:             %s\nmaker's algorithm: %s\n"
                "picture:           %zu bytes, %d x %d\n",
                info.id.c_str(), info.version.c_str(), info.vendorId.c_str(), info.type.c_str(), info.name.c_str(),
                sealcheck::certSubject(info.holderCert).c_str(), info.holderCert.size(), info.validStart.c_str(),
                info.validEnd.c_str(), info.created.c_str(), info.maker.c_str(), info.makerAlgorithm.c_str(),
                picture.data.size(), picture.width, picture.height);
    if (rc != 0) std::printf("maker:             unreadable (%d: %s)\n", rc, plugin.message(rc).c_str());
  }
  return rc == 0 ? kOk : kPluginError;
}

int cmdDigest(OesPlugin& plugin, const Args& args) {
  Bytes data;
  if (int e = readInput(args, "digest needs one FILE", data)) return e;
  std::string method;
  int rc = plugin.digestMethod(method);
  if (rc != 0) return pluginFail(plugin, "OES_GetDigestMethod", rc);
  Bytes digest;
  rc = plugin.digest(data, method, digest);
  if (rc != 0) return pluginFail(plugin, "OES_Digest", rc);
  if (g_json) {
    printJson({{"ok", true}, {"method", q(method)}, {"hex", q(hex(digest))}, {"base64", b64(digest)}});
  } else {
    std::printf("%s  %s\n", hex(digest).c_str(), args.positional[0].c_str());
  }
  return kOk;
}

int cmdSignFile(OesPlugin& plugin, const Args& args) {
  const char* needs = "sign-file needs FILE, --property TEXT and -o SIGNATURE";
  if (!args.has("-o") || !args.has("--property")) return usage(needs);
  Bytes data;
  if (int e = readInput(args, needs, data)) return e;
  // A reader's order: provider (which empties the plug-in's seal cache), the
  // seal, the digest, then the signature.
  OesPlugin::ProviderInfo p;
  int rc = plugin.providerInfo(p);
  if (rc != 0) return pluginFail(plugin, "OES_GetProviderInfo", rc);
  std::string id = args.get("--seal");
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
  if (!writeWholeFile(args.get("-o"), signature)) return fail(kFileError, "cannot write " + args.get("-o"));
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
  if (int e = readInput(args, "verify-file needs one SIGNATURE", sig)) return e;
  int rc = plugin.verify(sig);
  const std::string text = rc == 0 ? "" : plugin.message(rc);
  if (g_json) {
    QJsonObject o{{"ok", rc == 0}, {"code", rc}};
    if (rc != 0) o["message"] = q(text);
    if (rc == OES_BAD_SIGNATURE_DATA) o["reason"] = q(sealcheck::describeUnreadable(sig));
    printJson(o);
  } else if (rc == 0) {
    std::printf("%s: the signature verifies\n", args.positional[0].c_str());
  } else {
    std::printf("%s: the signature does not verify (%d: %s)\n", args.positional[0].c_str(), rc, text.c_str());
    if (rc == OES_BAD_SIGNATURE_DATA) std::printf("  %s\n", sealcheck::describeUnreadable(sig).c_str());
  }
  return rc == 0 ? kOk : kCheckFailed;
}

int cmdSignInfo(OesPlugin& plugin, const Args& args) {
  Bytes sig;
  if (int e = readInput(args, "sign-info needs one SIGNATURE", sig)) return e;
  OesPlugin::SignInfo info;
  int rc = plugin.signInfo(sig, info);
  if (rc != 0) return pluginFail(plugin, "OES_GetSignInfo", rc);
  OesPlugin::Picture picture;
  if ((rc = plugin.signImage(sig, picture)) != 0) return pluginFail(plugin, "OES_GetSignImage", rc);
  if (int e = writeOutputs(args, {{"--picture", &picture.data}, {"--cert", &info.cert}, {"--seal-out", &info.seal}}))
    return e;
  OesPlugin::SealInfo seal;
  plugin.sealInfo(info.seal, seal);
  const std::string signer = sealcheck::certSubject(info.cert);
  if (g_json) {
    printJson({{"ok", true},
               {"version", static_cast<double>(info.version)},
               {"seal", b64(info.seal)},
               {"sealId", q(seal.id)},
               {"sealName", q(seal.name)},
               {"signDateTime", q(info.time)},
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
                info.version, seal.id.c_str(), seal.name.c_str(), info.seal.size(), info.time.c_str(),
                hex(info.dataHash).c_str(), info.property.c_str(), signer.c_str(), info.cert.size(),
                info.method.c_str(), hex(info.value).c_str(), picture.data.size(), picture.width, picture.height);
  }
  return kOk;
}

bool parseAt(const std::string& text, ofdsign::Placement& where) {
  QStringList parts = q(text).split(',');
  if (parts.size() != 2 && parts.size() != 4) return false;
  double v[4] = {0, 0, 0, 0};
  for (int i = 0; i < parts.size(); ++i) {
    bool ok = false;
    v[i] = parts[i].trimmed().toDouble(&ok);
    if (!ok || v[i] < 0 || v[i] > 10000) return false;
  }
  if (parts.size() == 4 && (v[2] <= 0 || v[3] <= 0)) return false;
  where.x = v[0];
  where.y = v[1];
  where.w = v[2];
  where.h = v[3];
  return true;
}

int cmdSign(OesPlugin& plugin, const Args& args) {
  if (args.positional.size() != 1 || !args.has("-o") || !args.has("--at"))
    return usage("sign needs DOC.ofd, --at X,Y[,W,H] and -o OUT.ofd");
  ofdsign::Placement where;
  where.sealId = args.get("--seal");
  if (!parseAt(args.get("--at"), where)) return usage("--at takes X,Y or X,Y,W,H in millimetres");
  if (args.has("--page")) {
    bool ok = false;
    where.page = q(args.get("--page")).toInt(&ok);
    if (!ok || where.page < 1) return usage("--page takes a page number from 1");
  }
  ofdsign::SignResult result;
  if (!ofdsign::sign(plugin, args.positional[0], args.get("-o"), where, result)) {
    if (result.code != 0) return fail(kPluginError, result.error);
    return fail(kFileError, result.error);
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
  for (const std::string& f : files) text += (text.empty() ? "/" : ", /") + f;
  return text;
}

int cmdVerify(OesPlugin& plugin, const Args& args) {
  if (args.positional.size() != 1) return usage("verify needs one DOC.ofd");
  ofdsign::VerifyOptions options;
  options.strict = args.has("--strict");
  options.pictureDir = args.get("--pictures");
  ofdsign::VerifyReport report;
  ofdsign::verify(plugin, args.positional[0], options, report);
  if (!report.error.empty()) return fail(kFileError, report.error);
  size_t valid = 0;
  for (const auto& s : report.signatures) valid += s.status == ofdsign::Status::Valid;
  if (g_json) {
    QJsonArray sigs;
    for (const auto& s : report.signatures) {
      QJsonArray checks;
      for (const auto& c : s.checks)
        checks.append(QJsonObject{{"name", q(c.name)}, {"ok", c.ok}, {"detail", q(c.detail)}});
      QJsonObject o{{"id", q(s.id)},         {"path", q("/" + s.path)},  {"status", ofdsign::statusName(s.status)},
                    {"reason", q(s.reason)}, {"sealId", q(s.sealId)},    {"sealName", q(s.sealName)},
                    {"signDateTime", q(s.signTime)}, {"property", q(s.property)}, {"signer", q(s.signer)},
                    {"checks", checks}};
      if (!s.pictureFile.empty()) o["picture"] = q(s.pictureFile);
      if (!s.note.empty()) o["note"] = q(s.note);
      o["uncovered"] = paths(s.uncovered);
      sigs.append(o);
    }
    QJsonObject o{{"ok", report.allValid()},
                  {"strict", options.strict},
                  {"signatures", sigs},
                  {"digestedFiles", report.digestCalls},
                  {"document", q("/" + report.shownDocument)},
                  {"uncovered", paths(report.uncovered)}};
    if (!report.wrongDocument.empty()) o["wrongDocument"] = q(report.wrongDocument);
    printJson(o);
  } else {
    for (const auto& s : report.signatures) {
      std::string status = ofdsign::statusName(s.status);
      for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::printf("signature %d (/%s): %s%s%s%s\n", s.index, s.path.c_str(), status.c_str(),
                  s.note.empty() ? "" : " (", s.note.c_str(), s.note.empty() ? "" : ")");
      if (!s.sealId.empty())
        std::printf("  seal %s %s, signed %s by %s\n", s.sealId.c_str(), s.sealName.c_str(), s.signTime.c_str(),
                    s.signer.c_str());
      for (const auto& c : s.checks)
        std::printf("  %-4s %s%s%s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.empty() ? "" : ": ",
                    c.detail.c_str());
      if (s.status == ofdsign::Status::Unreadable) std::printf("  cannot read it: %s\n", s.reason.c_str());
      if (!s.pictureFile.empty()) std::printf("  picture written to %s\n", s.pictureFile.c_str());
      if (!s.uncovered.empty()) std::printf("  not protected by this signature: %s\n", pathList(s.uncovered).c_str());
    }
    if (!report.wrongDocument.empty()) std::printf("FAIL %s\n", report.wrongDocument.c_str());
    if (!report.uncovered.empty())
      std::printf("%s drawn but not protected by any signature: %s\n", options.strict ? "FAIL" : "warning:",
                  pathList(report.uncovered).c_str());
    std::printf("%zu of %zu signature(s) valid%s\n", valid, report.signatures.size(),
                options.strict ? " (strict)" : "");
  }
  return report.allValid() ? kOk : kCheckFailed;
}

int cmdSample(const Args& args) {
  if (args.positional.size() != 1) return usage("sample needs OUT.ofd");
  std::string text = args.has("--text") ? args.get("--text")
                                        : "Sample document 示例文档\n"
                                          "This is a sample OFD document, written to place seals on and check them. "
                                          "这是一份示例文档，用于加盖电子印章并验证印章。\n"
                                          "\n"
                                          "Signed by: ________________    签章：________________";
  OfdPackage package;
  for (auto& f : ofd::sampleDocument("Sample document", text)) package.put(f.name, std::move(f.data));
  std::string error;
  if (!package.write(args.positional[0], error)) return fail(kFileError, error);
  if (g_json) printJson({{"ok", true}, {"output", q(args.positional[0])}});
  else std::printf("wrote the sample document %s\n", args.positional[0].c_str());
  return kOk;
}
}  // namespace

int main(int argc, char** argv) {
  std::string pluginPath = SEAL_PLUGIN_PATH;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      g_json = true;
    } else if (a == "--plugin") {
      if (i + 1 >= argc) return usage("--plugin needs a PATH");
      pluginPath = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else {
      break;
    }
  }
  if (i >= argc) return usage("no command given");
  const std::string cmd = argv[i++];

  struct Command {
    std::vector<std::string> valued, flags;  // options with a value, options without
  };
  static const std::map<std::string, Command> commands = {
      {"info", {{}, {}}},
      {"list", {{}, {}}},
      {"seal", {{"--id", "--file", "--picture", "--cert", "--save"}, {}}},
      {"digest", {{}, {}}},
      {"sign-file", {{"--property", "--seal", "-o"}, {}}},
      {"verify-file", {{}, {}}},
      {"sign-info", {{"--picture", "--seal-out", "--cert"}, {}}},
      {"sign", {{"--seal", "--page", "--at", "-o"}, {}}},
      {"verify", {{"--pictures"}, {"--strict"}}},
      {"sample", {{"--text"}, {}}},
      {"trust", {{}, {}}},
  };
  auto found = commands.find(cmd);
  if (found == commands.end()) return usage("unknown command " + cmd);
  Args args(argc, argv, i, found->second.valued, found->second.flags);
  if (!args.error.empty()) return usage(args.error);
  if (cmd == "sample") return cmdSample(args);
  if (cmd == "trust") return args.positional.empty() ? printTrustSettings(g_json) : usage("trust takes no arguments");
  if ((cmd == "info" || cmd == "list") && !args.positional.empty()) return usage(cmd + " takes no arguments");

  OesPlugin plugin;
  if (!plugin.load(pluginPath)) return fail(kNoPlugin, plugin.error());
  if (cmd == "info") return cmdInfo(plugin);
  if (cmd == "list") return cmdList(plugin);
  if (cmd == "seal") return cmdSeal(plugin, args);
  if (cmd == "digest") return cmdDigest(plugin, args);
  if (cmd == "sign-file") return cmdSignFile(plugin, args);
  if (cmd == "verify-file") return cmdVerifyFile(plugin, args);
  if (cmd == "sign-info") return cmdSignInfo(plugin, args);
  if (cmd == "sign") return cmdSign(plugin, args);
  return cmdVerify(plugin, args);
}
