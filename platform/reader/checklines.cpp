/*
 * Turns the report on one signature into three short lines, a JSON object and notes on
 * disagreements. judge() does the work: it runs the plug-in's checks again unless the settings ask
 * for the value alone, sorts the results into seal and trust, and condenses each group to one
 * line. settingsLevel() supplies the level that judge() takes and that checkedText() words for a
 * verdict. print() writes what judge() collected and decides nothing itself.
 */
#include "checklines.h"

#include <QJsonArray>
#include <QString>

#include <cstdio>
#include <utility>

#include "cliconv.h"
#include "oes_common.h"
#include "sealchecks.h"
#include "sealconf.h"
#include "sealplug_impl.h"

namespace checklines {
namespace {

using sealchecks::Finding;

// fromStdString reads the octets as UTF-8, so the texts passed in must be UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

const char* levelName(sealchecks::Level l) {
  return l == sealchecks::Level::Trust ? "trust" : l == sealchecks::Level::Seal ? "seal" : "signature";
}

// The trust line's checks; every other check beyond the value is the seal's.
bool isTrustCheck(const std::string& check) {
  // Results are matched by their exact check name. A trust check that is renamed or added without
  // a change here lands on the seal line, with no error to show it.
  return check == "trust settings" || check == "signer's chain" || check == "maker's chain" || check == "revocation";
}

// fixedMessage may give null for a code; building a std::string from null is undefined, hence the
// empty text.
std::string codeText(int code) {
  const char* m = oes::fixedMessage(static_cast<unsigned long long>(code));
  return cliconv::codeText(code, m != nullptr ? m : "");
}

// One line from the results of its checks: the first failure names its
// check and why; else ok.
Line lineOf(const char* name, const std::vector<const sealchecks::Result*>& results) {
  // Starts as ok, so an empty list also gives ok. The caller must therefore rule out a level that
  // was not checked before coming here.
  Line l{name, "ok", false};
  for (const sealchecks::Result* r : results)
    if (r->finding != Finding::Ok) {
      l.failed = true;
      l.text = "FAIL " + r->check + ": " + r->detail;
      return l;
    }
  if (std::string(name) != "trust") return l;
  // Which anchors the chains end at, the signer's first.
  std::string anchors;
  // Anchors are searched for with their quotes, so "Root" is not taken as present because "Root 2"
  // is. Two chains ending at A and B give: ok, chains to "A" and "B"; both ending at A name it
  // once.
  for (const sealchecks::Result* r : results)
    if (!r->anchor.empty() && anchors.find("\"" + r->anchor + "\"") == std::string::npos)
      anchors += (anchors.empty() ? "" : " and ") + ("\"" + r->anchor + "\"");
  if (!anchors.empty()) l.text = "ok, chains to " + anchors;
  return l;
}

// --strict's own seal checks (ofdverify) and the plug-in's of the same thing.
constexpr std::pair<const char*, const char*> kStrictAndPlugin[] = {
    {"seal maker's signature", "seal maker's signature"}, {"seal holder", "holder"}, {"seal validity", "seal validity"}};

// Pairs the two sets of checks by name and reports a pair when one passes and the other fails. A
// check that has no counterpart in the other set is passed over, so with no plug-in results the
// list is empty.
std::vector<std::string> strictDisagreements(const ofdsign::SignatureReport& r,
                                             const std::vector<sealchecks::Result>& each) {
  std::vector<std::string> out;
  for (const ofdsign::Check& c : r.checks)
    for (const auto& [strict, plugin] : kStrictAndPlugin) {
      if (c.name != strict) continue;
      for (const sealchecks::Result& x : each) {
        const bool ok = x.finding == Finding::Ok;
        if (x.check == plugin && ok != c.ok)
          out.push_back("--strict's " + c.name + (c.ok ? " is ok" : " fails") + ", the plug-in's " + x.check +
                        " check " + (ok ? "is ok" : "fails: " + x.detail));
      }
    }
  return out;
}

}  // namespace

std::string settingsLevel() {
  std::string problems;
  const sealconf::Settings s = sealconf::read(sealconf::kPath, &problems);
  // The invalid flag is tested first because s.verify holds some level even then, and that level
  // must not be shown as the one in force.
  return s.verifyInvalid                       ? "invalid"
         : s.verify == sealconf::Verify::Trust ? "trust"
         : s.verify == sealconf::Verify::Seal  ? "seal"
                                               : "signature";
}

std::string checkedText(const std::string& level) {
  if (level == "trust") return "seal and trust checked";
  if (level == "seal") return "seal checked";
  if (level == "signature") return "signature checked";
  return "settings refused (4396)";
}

// Builds the view in order: codes and level first, then the three lines, then the JSON that
// repeats them.
View judge(const ofdsign::SignatureReport& r, const std::string& settings) {
  View v;
  // Returns the default view, with shown false and no JSON content; print() then writes nothing.
  if (!r.pluginChecked) return v;
  v.shown = true;
  v.pluginCode = r.pluginCode;
  // These starting values are the final ones when the value alone is checked: the plug-in's code
  // stands, the level is signature, and `each` stays empty, so the other two lines read "not
  // checked (verify=signature)".
  int valueCode = r.pluginCode;
  sealchecks::Level level = sealchecks::Level::Signature;
  std::vector<sealchecks::Result> each;
  // With the value alone to check, the plug-in's code is its verdict: no
  // second verification on a batch's way.
  if (settings == "signature") v.ownCode = r.pluginCode;
  else v.ownCode = checks::verifyEach(r.signedValue.data(), r.signedValue.size(), valueCode, level, each);
  const bool refused = settings == "invalid";
  v.level = refused ? "invalid" : levelName(level);

  // Judged by valueCode, not ownCode, so a failure in the seal or trust checks leaves this line
  // ok.
  Line signature{"signature", "ok", valueCode != 0};
  if (signature.failed) signature.text = "FAIL the signed value does not verify (" + codeText(valueCode) + ")";
  v.lines.push_back(signature);
  // The two lists point into `each`, which must not grow or shrink while they are in use.
  std::vector<const sealchecks::Result*> seal, trust;
  for (const sealchecks::Result& x : each) (isTrustCheck(x.check) ? trust : seal).push_back(&x);
  const std::string notChecked = "not checked (verify=" + v.level + ")";
  if (refused) {
    const std::string why = "FAIL the settings name no level of checks (" + codeText(oes::CONFIG_ERROR) + ")";
    v.lines.push_back({"seal", why, true});
    v.lines.push_back({"trust", why, true});
  } else {
    // The level is tested before lineOf, which would call an empty list ok. At level seal, the
    // seal line is judged and the trust line says not checked.
    v.lines.push_back(level == sealchecks::Level::Signature ? Line{"seal", notChecked, false} : lineOf("seal", seal));
    v.lines.push_back(level != sealchecks::Level::Trust ? Line{"trust", notChecked, false} : lineOf("trust", trust));
  }

  v.strictDisagrees = strictDisagreements(r, each);

  QJsonArray list;
  list.append(QJsonObject{{"name", "signature"}, {"ok", valueCode == 0}, {"code", valueCode},
                          {"detail", q(valueCode == 0 ? "" : codeText(valueCode))}});
  for (const sealchecks::Result& x : each) {
    QJsonObject c{{"name", q(x.check)}, {"line", isTrustCheck(x.check) ? "trust" : "seal"},
                  {"ok", x.finding == Finding::Ok}, {"detail", q(x.detail)}};
    // The key is left out when no anchor was found, so a reader of the JSON must test for it.
    if (!x.anchor.empty()) c["anchor"] = q(x.anchor);
    list.append(c);
  }
  QJsonObject lines;
  for (const Line& l : v.lines) lines[q(l.name)] = q(l.text);
  QJsonArray disagrees;
  for (const std::string& d : v.strictDisagrees) disagrees.append(q(d));
  v.json = QJsonObject{{"pluginCode", v.pluginCode}, {"level", q(v.level)},          {"code", v.ownCode},
                       {"agrees", v.ownCode == v.pluginCode}, {"lines", lines}, {"checks", list},
                       {"strictDisagrees", disagrees}};
  return v;
}

void print(const View& v) {
  if (!v.shown) return;
  // Nine columns fit "signature", the longest name, so the texts line up.
  for (const Line& l : v.lines) std::printf("  %-9s %s\n", l.name.c_str(), l.text.c_str());
  if (v.ownCode != v.pluginCode)
    std::printf("  note: these checks give %s, the plug-in's OES_Verify %s; its code is the verdict\n",
                codeText(v.ownCode).c_str(), codeText(v.pluginCode).c_str());
  for (const std::string& d : v.strictDisagrees) std::printf("  note: %s\n", d.c_str());
}

}  // namespace checklines
