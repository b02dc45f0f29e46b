// oeshost as a command-line tool among others: --help and --version, options
// in any position, times with their zone, the plug-in's texts with a gloss,
// one JSON error object; and sign, which finds what it cannot write before
// the PIN, leaves nothing behind when interrupted and keeps seals on the page.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "cliconv.h"
#include "oeshost_env.h"
#include "ofdpackage.h"

namespace readertest {
namespace {

using ConventionsTest = OfdTest;

// Checks how oeshost behaves as a command: its help, argument order, times, error reports, and how
// sign treats its output. Several tests are tables whose loop runs one row after another, names it
// through SCOPED_TRACE and compares the exit code and text, partly through this unanchored pattern
// search. The fixture provides a.ofd, and sign() makes b.ofd from it. Where a refusal must come
// before the PIN, the test compares the number of requests() at the PIN server before and after
// the run. The interrupt test replaces that server by one that does not answer, so pin_ has to be
// released first.
bool matches(const std::string& text, const char* pattern) {
  return QRegularExpression(pattern).match(QString::fromStdString(text)).hasMatch();
}

TEST_F(ConventionsTest, HelpAndVersionForEveryCommand) {
  Outcome v = run({"--version"});
  EXPECT_EQ(v.exit, 0);
  // The pattern is anchored at both ends: a name and three numbers, such as oeshost 1.2.3, on a
  // line of their own, which a script can take apart.
  EXPECT_TRUE(matches(v.out, "^oeshost \\d+\\.\\d+\\.\\d+\\n$")) << v.out;
  Outcome general = run({"--help"});
  EXPECT_EQ(general.exit, 0);
  for (const std::string cmd :
       {"info", "list", "seal", "digest", "sign-file", "verify-file", "sign-info", "sign", "verify", "sample"}) {
    SCOPED_TRACE(cmd);
    // The spaces on both sides keep a name from being found inside a longer one: sign alone would
    // also match in sign-file and sign-info.
    EXPECT_NE(general.out.find("  " + cmd + " "), std::string::npos) << general.out;
    for (const std::vector<std::string>& line : {std::vector<std::string>{cmd, "--help"}, {"--help", cmd}, {"help", cmd}}) {
      Outcome h = run(line);
      EXPECT_EQ(h.exit, 0) << h.err;
      // With start position 0, rfind can match at the beginning of the text and nowhere else, so a
      // result of 0 means that the output starts with this usage line.
      EXPECT_EQ(h.out.rfind("usage: oeshost " + cmd, 0), 0u) << h.out;
      EXPECT_NE(h.out.find("--json"), std::string::npos);
    }
  }
  Outcome sign = run({"sign", "-h"});
  EXPECT_NE(sign.out.find("--allow-outside"), std::string::npos) << sign.out;
}

TEST_F(ConventionsTest, OptionsInAnyPosition) {
  sign("a.ofd", "b.ofd");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
  };
  // In the last row -- ends the options, so --strict is taken as a file name. No such file is
  // there, which gives 5; read as an option it would have been a usage mistake with 2.
  const std::vector<Case> cases = {
      {"--json after the command", {"list", "--json"}, 0},
      {"--json before it", {"--json", "list"}, 0},
      {"options before the file", {"verify", "--strict", "--json", path("b.ofd")}, 0},
      {"options after the file", {"verify", path("b.ofd"), "--json", "--strict"}, 0},
      {"a command's option before the command", {"--strict", "--json", "verify", path("b.ofd")}, 0},
      {"--name=value", {"seal", "--json", "--id=" + support::sealSpec().esID}, 0},
      {"after --, a name that looks like an option", {"--json", "digest", "--", "--strict"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    // Each row has --json at some position, so a JSON report must come whatever the exit code, and
    // schemaVersion shows that the option was understood there.
    EXPECT_EQ(r.json()["schemaVersion"].toInt(), 1) << r.out;
  }
  // The same options in two orders give the same report.
  Outcome a = run({"verify", "--strict", path("b.ofd")});
  Outcome b = run({"--strict", "verify", path("b.ofd")});
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.exit, 0) << a.err;
}

TEST_F(ConventionsTest, TimesAreShownWithTheirZoneAndKeptRawInJson) {
  struct Case {
    const char* raw;
    const char* shown;
  };
  // Two-digit years turn at 50, as X.509 reads UTCTime: 49 becomes 2049 and 50 becomes 1950. A
  // fraction is dropped, missing seconds become 00, and an offset is shown as given, not converted
  // to UTC. Text that is no time comes back unchanged, the empty string included.
  const std::vector<Case> cases = {
      {"261218231243Z", "2026-12-18 23:12:43 UTC"},  // UTCTime as the plug-in gives the signing time
      {"491231235959Z", "2049-12-31 23:59:59 UTC"},
      {"500101000000Z", "1950-01-01 00:00:00 UTC"},
      {"2612182312Z", "2026-12-18 23:12:00 UTC"},      // without seconds
      {"20261218231243Z", "2026-12-18 23:12:43 UTC"},  // GeneralizedTime
      {"20261218231243.5Z", "2026-12-18 23:12:43 UTC"},
      {"20261218231243+0800", "2026-12-18 23:12:43 +08:00"},
      {"261218231243-0530", "2026-12-18 23:12:43 -05:30"},
      {"2025-01-01 00:00:00", "2025-01-01 00:00:00 (no zone given)"},
      {"2025-01-01T08:30:00+08:00", "2025-01-01 08:30:00 +08:00"},
      {"not a time", "not a time"},
      {"261318231243Z", "261318231243Z"},  // month 13: left as it is
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cliconv::showTime(c.raw), c.shown) << c.raw;

  sign("a.ofd", "b.ofd");
  const char* shown = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC";
  Outcome human = run({"verify", path("b.ofd")});
  EXPECT_TRUE(matches(human.out, (std::string("signed ") + shown + " by").c_str())) << human.out;
  QJsonObject sig = signature(verify("b.ofd", false), 0);
  EXPECT_EQ(s(sig["signDateTime"]).size(), 13u);
  // The expected text is computed by showTime() itself, which the table above has already checked.
  EXPECT_EQ(s(sig["signDateTimeText"]), cliconv::showTime(s(sig["signDateTime"])));
  Outcome info = run({"info"});
  EXPECT_TRUE(matches(info.out, (std::string("signing time: +") + shown).c_str())) << info.out;
  Outcome seal = run({"seal", "--json"});
  EXPECT_EQ(s(seal.json()["validStart"]), "2025-01-01 00:00:00");  // the plug-in's text, unchanged
  // This pattern asks for UTC, while showTime() of the raw validStart would end in "(no zone
  // given)". The text field therefore cannot be derived from the raw one by that function alone.
  EXPECT_TRUE(matches(s(seal.json()["validStartText"]), shown)) << s(seal.json()["validStartText"]);
}

TEST_F(ConventionsTest, FoldersAndDevicesAreNotRegularFiles) {
  sign("a.ofd", "b.ofd");
  // Counted after sign() has run, so that requests made by the preparation do not matter.
  const size_t asked = pin_->requests().size();
  const std::string folder = path("folder");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // Both inputs and -o targets are tried. Reading /dev/zero would not end and /dev/null looks like
  // an empty file, so the refusal has to rest on the kind of file and not on its contents.
  const std::vector<std::vector<std::string>> cases = {
      {"digest", folder},
      {"digest", "/dev/null"},
      {"verify-file", folder},
      {"sign-info", "/dev/zero"},
      {"verify", folder},
      {"verify", "/dev/null"},
      {"seal", "--file", folder},
      {"sign", folder, "--at", "10,10", "-o", path("c.ofd")},
      {"sign", path("a.ofd"), "--at", "10,10", "-o", folder},
      {"sign-file", path("a.ofd"), "--property", "p", "-o", folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1] + " " + c.back());
    Outcome r = run(c);
    EXPECT_EQ(r.exit, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  }
  EXPECT_EQ(pin_->requests().size(), asked) << "the PIN was asked for";
}

TEST_F(ConventionsTest, PluginTextsComeWithAGlossAndOneErrorObject) {
  Outcome human = run({"seal", "--id", "nosuchseal"});
  EXPECT_EQ(human.exit, 4);
  EXPECT_NE(human.err.find("4374: USBKEY中不存在指定的印章数据 [no such seal on the token]"), std::string::npos)
      << human.err;

  sign("a.ofd", "b.ofd");
  // The file goes to verify, which expects a package, so it counts as a damaged file with exit 5
  // and not as an invalid signature with exit 1.
  writeFile(path("bad.sig"), {0x30, 0x03, 0x02, 0x01, 0x01});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    int code;  // the plug-in's, when a call failed
  };
  const std::vector<Case> cases = {
      {"usage", {"verify"}, 2, 0},
      {"unknown option", {"list", "--bogus"}, 2, 0},
      {"an option of another command", {"list", "--strict"}, 2, 0},
      {"missing file", {"digest", path("none")}, 5, 0},
      {"damaged package", {"verify", path("bad.sig")}, 5, 0},
      {"plug-in call", {"seal", "--id", "nosuchseal"}, 4, 4374},
      {"plug-in call while placing", {"sign", path("b.ofd"), "--seal", "nosuchseal", "--at", "1,1", "-o", path("c.ofd")}, 4,
       4374},
      {"no plug-in", {"--plugin", path("none.so"), "info"}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // Placed last, even behind a usage mistake: the tool must take notice of it although it
    // refuses the line, or the error would come as plain text.
    args.push_back("--json");
    Outcome r = run(args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    const QJsonObject o = r.json();
    EXPECT_EQ(o["schemaVersion"].toInt(), 1) << r.out;
    // The default of true makes a report without the field fail here.
    EXPECT_FALSE(o["ok"].toBool(true));
    EXPECT_EQ(o["exit"].toInt(), c.exit);
    EXPECT_FALSE(s(o["error"]).empty());
    // toInt() gives 0 for an absent field, so rows without a failed plug-in call accept a report
    // that has no code.
    EXPECT_EQ(o["code"].toInt(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(s(o["message"]), "USBKEY中不存在指定的印章数据");  // the plug-in's text as it is
      EXPECT_EQ(s(o["gloss"]), "no such seal on the token");
    }
  }
}

TEST_F(ConventionsTest, SignFindsAnUnwritableOutputBeforeThePin) {
  struct Case {
    const char* what;
    std::string out;
    const char* says;
  };
  // Mode 0500 lets the owner list and enter the folder but not create files in it.
  ASSERT_EQ(mkdir(path("locked").c_str(), 0500), 0);
  std::vector<Case> cases = {
      {"a missing folder", path("no/such/folder/b.ofd"), "does not exist"},
  };
  // The superuser passes the permission check, so for root this folder would be writable and the
  // row would fail.
  if (geteuid() != 0) cases.push_back({"a folder it may not write", path("locked/b.ofd"), "Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string cmd : {"sign", "sign-file"}) {
      Outcome r = cmd == "sign" ? run({"sign", path("a.ofd"), "--at", "10,10", "-o", c.out})
                                : run({"sign-file", path("a.ofd"), "--property", "p", "-o", c.out});
      EXPECT_EQ(r.exit, 5) << r.out << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(pin_->requests().empty()) << "the PIN was asked for";
}

// The names in a folder.
std::set<std::string> namesIn(const std::string& folder) {
  // The iterator leaves out . and .., so an empty set means an empty folder.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(ConventionsTest, InterruptedSignLeavesNothingBehind) {
  const std::string out = path("out");
  // A folder of its own, so that namesIn() sees nothing but what the signing puts there.
  ASSERT_TRUE(std::filesystem::create_directory(out));
  // The PIN dialog stays open until the signing is interrupted, which closes
  // the connection.
  pin_.reset();
  // Takes the place of the fixture's PIN server. The handler sends nothing back, which holds the
  // tool at the PIN step.
  support::LoopbackServer slowPin(
      [](int fd, const std::string&) {
        char c;
        // At most 400 waits of 25 ms, about ten seconds, so that the handler ends even if the tool
        // does not. When poll() reports something, a recv() of 0 or less is the end of the
        // connection; other octets are read and dropped.
        for (int i = 0; i < 400; ++i) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 25) > 0 && recv(fd, &c, 1, 0) <= 0) return;
        }
      },
      9990);
  ASSERT_TRUE(slowPin.listening());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // Requests add up over both rounds. Compared with 0, the second round would see the first
    // one's request and send its signal too early.
    const size_t asked = slowPin.requests().size();
    Running running = start({"sign", path("a.ofd"), "--at", "10,10", "-o", out + "/b.ofd"}, store_);
    // Waits up to 200 times 25 ms, five seconds, for the request count to grow. Without this the
    // signal could arrive before the temporary file exists, and an empty folder would prove
    // nothing.
    for (int i = 0; i < 200 && slowPin.requests().size() == asked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GT(slowPin.requests().size(), asked) << "the PIN was never asked for";
    // While the PIN is awaited, the output is a temporary file in the target's folder.
    EXPECT_EQ(namesIn(out).size(), 1u);
    EXPECT_EQ(namesIn(out).count("b.ofd"), 0u);
    EXPECT_EQ(kill(running.pid, sig), 0);
    Outcome r = finish(running);
    // The tool has to clean up and still be seen to end by the signal, so that its caller can tell
    // an interruption from an ordinary exit.
    EXPECT_EQ(r.signal, sig) << r.exit << r.err;
    // The streamed name is evaluated when the check fails, thus when the set has an element;
    // begin() of an empty set must not be dereferenced.
    EXPECT_TRUE(namesIn(out).empty()) << *namesIn(out).begin();
  }
}

TEST_F(ConventionsTest, SealsOffThePageAreRefusedUnlessAllowed) {
  // The sample page is A4, 210 x 297 mm; the test seal's own size is 40 x 40 mm.
  struct Case {
    const char* what;
    std::string at;
    bool fits;
  };
  // at is x,y with an optional width,height in millimetres; without these the seal's own size
  // counts. 180 + 40 = 220 is beyond 210 and 260 + 40 = 300 is beyond 297, while 170 + 40 and 257
  // + 40 end exactly on the edges and still fit.
  const std::vector<Case> cases = {
      {"far outside (the reported case)", "500,500", false},
      {"wider than the page", "0,0,2000,40", false},
      {"larger than the page", "0,0,211,298", false},
      {"its own size running past the right edge", "180,100", false},
      {"running past the bottom", "10,260,40,40", false},
      {"the whole page", "0,0,210,297", true},
      {"in the bottom right corner", "170,257", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked = pin_->requests().size();
    Outcome r = run({"sign", path("a.ofd"), "--at", c.at, "-o", path("b.ofd")});
    if (c.fits) {
      EXPECT_EQ(r.exit, 0) << r.err;
      // Removed so that the next row starts without an output from this one.
      std::filesystem::remove(path("b.ofd"));
      continue;
    }
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("does not lie within page 1 (210 x 297 mm)"), std::string::npos) << r.err;
    EXPECT_EQ(pin_->requests().size(), asked) << "the PIN was asked for";
    EXPECT_FALSE(std::filesystem::exists(path("b.ofd")));
    // The same position must be accepted with the option, and the result must pass the strict
    // verify like any other signed file.
    Outcome allowed = run({"sign", path("a.ofd"), "--at", c.at, "--allow-outside", "-o", path("b.ofd")});
    EXPECT_EQ(allowed.exit, 0) << allowed.err;
    EXPECT_EQ(verify("b.ofd", true).exit, 0);
    std::filesystem::remove(path("b.ofd"));
  }
}

// Progress goes to standard error when that is a terminal (here the
// pseudo-terminal of script(1)), once the work has taken a second; never
// into a file or a pipe.
TEST_F(ConventionsTest, LongSigningShowsProgressOnATerminalOnly) {
  // A non-zero result means that the shell finds no such command; the test is then skipped, not
  // failed.
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
  OfdPackage p;
  std::string error;
  ASSERT_TRUE(p.read(path("a.ofd"), error)) << error;
  // 64 MiB that do not compress, so that digesting and writing last long enough for progress to be
  // due.
  p.put("Doc_0/Res/scan.jpg", support::incompressible(64u << 20));
  ASSERT_TRUE(p.write(path("big.ofd"), error)) << error;

  Outcome quiet = run({"sign", path("big.ofd"), "--at", "10,10", "-o", path("quiet.ofd")});
  ASSERT_EQ(quiet.exit, 0) << quiet.err;
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;

  // Two shells read this line. The one from system() takes the double quotes off and hands the
  // rest to script -c, whose shell reads the single quotes around the paths; a path with a quote
  // in it would break both. With -e, script passes on the command's exit code, without which a
  // failed signing would go unnoticed.
  const std::string line = std::string("'") + OESHOST_PATH + "' --plugin '" + PLUGIN_PATH + "' sign '" +
                           path("big.ofd") + "' --at 10,10 -o '" + path("shown.ofd") + "'";
  const std::string shell = "SOFTTOKEN_STORE='" + store_ + "' script -qec \"" + line + "\" /dev/null > '" +
                            path("terminal.txt") + "' 2>&1";
  ASSERT_EQ(std::system(shell.c_str()), 0);
  const Bytes shown = readFile(path("terminal.txt"));
  const std::string text(shown.begin(), shown.end());
  EXPECT_TRUE(matches(text, "oeshost: (digesting|writing) +\\d+%")) << text;
  EXPECT_NE(text.find("placed seal"), std::string::npos) << text;
  EXPECT_EQ(verify("shown.ofd", true).exit, 0);
}

}  // namespace
}  // namespace readertest
