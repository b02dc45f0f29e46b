// The Debian packages as a machine would receive them: built with cpack into a
// temporary directory, unpacked with dpkg-deb -x, and looked at file by file.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <sys/wait.h>

#include "sealconf.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

namespace fs = std::filesystem;

namespace {
// The package names also serve as keys of debs_, as folder names of the unpacked trees and, for
// the runtime package, as the base name of its desktop links.
const std::string kRuntime = "com.morvaholdings.sealplug";
const std::string kSofttoken = "com.morvaholdings.sealplug-softtoken";

// Runs a shell command, returns its exit status and standard output.
int run(const std::string& cmd, std::string* out = nullptr) {
  // Only standard output is captured, so callers that want error text add 2>&1. The result is -1
  // when the command can't be started or doesn't exit normally, for example when a signal ends it.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) text.append(buf.data(), n);
  // release hands the stream over, so that pclose runs once and its status can be read; the smart
  // pointer covers the earlier ways out. The output has been read to its end by now, so the
  // command can't be stuck on a full pipe.
  int status = pclose(p.release());
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text. A single quote can't stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool isElf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  // The count is checked as well, so a file shorter than four bytes is not taken for a program.
  return f.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

class Packages : public ::testing::Test {
 public:
  // Once for all suites, from the test environment below.
  static void Build() {
    char tmpl[] = "/tmp/sealpkg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string log;
    // Under the strict umask of some administrators' root shells: the
    // packages' modes must not come from the builder's (see FilesHaveDebiansModes).
    const mode_t umaskBefore = umask(077);
    const int built = run(quote(CPACK_PROGRAM) + " --config " + quote(CPACK_CONFIG) + " -B " +
                              quote(dir_.string()) + " 2>&1",
                          &log);
    umask(umaskBefore);
    ASSERT_EQ(built, 0) << log;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const bool debug = e.path().extension() == ".ddeb";
      if (e.path().extension() != ".deb" && !debug) continue;
      std::string name;
      ASSERT_EQ(run("dpkg-deb -f " + quote(e.path().string()) + " Package", &name), 0);
      name.erase(name.find_last_not_of("\n ") + 1);
      (debug ? dbgsyms_ : debs_)[name] = e.path();
      ASSERT_EQ(run("dpkg-deb -x " + quote(e.path().string()) + " " + quote((dir_ / name).string())), 0);
      fs::create_directories(dir_ / "control");
      ASSERT_EQ(run("dpkg-deb -e " + quote(e.path().string()) + " " + quote((dir_ / "control" / name).string())),
                0);
    }
  }
  static void Clean() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 protected:

  // relative_path takes the leading slash off. Joining a path with an absolute one discards the
  // left side, so without it the tests would look at the running system instead of the unpacked
  // package.
  static fs::path root(const std::string& pkg) { return dir_ / pkg / fs::path(APP_ROOT).relative_path(); }
  static std::string field(const std::string& pkg, const char* name) {
    std::string v;
    // The subscript adds an empty entry for an unknown package, which later loops over debs_ would
    // meet. Callers therefore assert that the package exists first.
    run("dpkg-deb -f " + quote(debs_[pkg].string()) + " " + name, &v);
    v.erase(v.find_last_not_of("\n ") + 1);
    return v;
  }

  static fs::path dir_;
  static std::map<std::string, fs::path> debs_;     // package name -> .deb
  static std::map<std::string, fs::path> dbgsyms_;  // package name -> .ddeb of its debug symbols
};
fs::path Packages::dir_;
std::map<std::string, fs::path> Packages::debs_;
std::map<std::string, fs::path> Packages::dbgsyms_;

class PackagesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Packages::Build(); }
  void TearDown() override { Packages::Clean(); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS, which calls SetUp before the
// first test. A failed assertion in Build then keeps the tests from running. googletest owns and
// deletes the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PackagesEnvironment);

TEST_F(Packages, AreBuiltWithTheProjectVersion) {
  ASSERT_EQ(debs_.count(kRuntime), 1u);
  EXPECT_EQ(field(kRuntime, "Version"), PROJECT_VERSION_TEXT);
  // The dialog's buttons in the user's language, and Qt found by shlibdeps.
  EXPECT_NE(field(kRuntime, "Depends").find("qttranslations5-l10n"), std::string::npos) << field(kRuntime, "Depends");
  EXPECT_NE(field(kRuntime, "Depends").find("libqt5widgets5"), std::string::npos) << field(kRuntime, "Depends");
#ifdef WITH_SOFTTOKEN
  ASSERT_EQ(debs_.count(kSofttoken), 1u);
  EXPECT_EQ(field(kSofttoken, "Version"), PROJECT_VERSION_TEXT);
  // The test package is of no use without the plug-in it serves.
  EXPECT_NE(field(kSofttoken, "Depends").find(kRuntime + " (= " PROJECT_VERSION_TEXT), std::string::npos)
      << field(kSofttoken, "Depends");
#endif
}

TEST_F(Packages, RuntimeHasTheApplicationLayout) {
  for (const char* p : {"files/libs/libsealplug.so", "files/libs/libZAMNetWork.so.1.0.0", "files/bin/signsvc",
                        "entries/icons/icon32.png", "entries/applications", "entries/autostart", "info"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(root(kRuntime) / p));
  }
  EXPECT_FALSE(fs::is_empty(root(kRuntime) / "entries/applications"));
  EXPECT_FALSE(fs::is_empty(root(kRuntime) / "entries/autostart"));
  // Production machines get no software token and no token maker.
  for (const char* p :
       {"files/libs/roda5.1.0.so", "files/libs/oeshost-fonts.so", "files/bin/sealtool", "files/bin/oeshost"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(fs::exists(root(kRuntime) / p));
  }
}

#ifdef WITH_SOFTTOKEN
TEST_F(Packages, SofttokenHoldsTheTokenAndTheTools) {
  for (const char* p :
       {"files/libs/roda5.1.0.so", "files/libs/oeshost-fonts.so", "files/bin/sealtool", "files/bin/oeshost"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(root(kSofttoken) / p));
  }
  EXPECT_FALSE(fs::exists(root(kSofttoken) / "files/libs/libsealplug.so"));
}
#endif

TEST_F(Packages, InstallNothingOutsideTheApplicationRootButWhatDebianAsksForAndTheEntries) {
  const std::string app = APP_ROOT;
  for (const auto& [pkg, deb] : debs_) {
    // Every Debian package has its copyright and changelog here; lintian
    // reads the package's overrides from there.
    const std::set<std::string> debian = {"/usr/share/doc/" + pkg + "/copyright",
                                          "/usr/share/doc/" + pkg + "/changelog.gz",
                                          "/usr/share/lintian/overrides/" + pkg};
    // The runtime package's menu and autostart entries, where desktops look.
    std::set<std::string> entries;
    if (pkg == kRuntime)
      entries = {"/usr/share/applications/signsvc.desktop", "/etc/xdg/autostart/" + pkg + ".desktop"};
    const auto leadsTo = [](const std::string& dir, const std::string& path) { return path.rfind(dir + "/", 0) == 0; };
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      const std::string s = "/" + fs::relative(e.path(), dir_ / pkg).string();
      // What lies below the root, those files, and the folders leading to them.
      bool inside = s == app || leadsTo(app, s) || leadsTo(s, app) || debian.count(s) == 1;
      for (const std::string& d : debian) inside = inside || leadsTo(s, d);
      for (const std::string& d : entries) inside = inside || d == s || leadsTo(s, d);
      EXPECT_TRUE(inside) << pkg << ": " << s;
    }
    for (const std::string& d : debian) EXPECT_TRUE(fs::is_regular_file(dir_ / pkg / fs::path(d).relative_path())) << d;
  }
}

TEST_F(Packages, LibraryAndProgramDependenciesResolve) {
  int checked = 0;
  for (const auto& [pkg, deb] : debs_) {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      if (!e.is_regular_file() || !isElf(e.path())) continue;
      SCOPED_TRACE(e.path().string());
      std::string out;
      EXPECT_EQ(run("env -u LD_LIBRARY_PATH " LDD_COMMAND " " + quote(e.path().string()) + " 2>&1", &out), 0) << out;
      EXPECT_EQ(out.find("not found"), std::string::npos) << out;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);  // the plug-in, the network library, the service at least
}

TEST_F(Packages, ProgramsLookForTheirFilesBelowTheApplicationRoot) {
  // The programs carry the root they were configured with, so in a build for another root the
  // paths searched for below can't be there.
  if (std::string(RUNTIME_ROOT) != APP_ROOT)
    GTEST_SKIP() << "this build's install root is " << RUNTIME_ROOT << ", not " << APP_ROOT;
  const fs::path plugin = root(kRuntime) / "files/libs/libsealplug.so";
  std::ifstream f(plugin, std::ios::binary);
  // The whole binary is held as a string, zero bytes included, and find searches past those. The
  // software token's path is expected too, although the runtime package does not contain that
  // file.
  const std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* p : {"/files/libs/libZAMNetWork.so.1.0.0", "/files/libs/roda5.1.0.so"})
    EXPECT_NE(image.find(std::string(APP_ROOT) + p), std::string::npos) << p;
}

TEST_F(Packages, ProgramsAreStrippedAndTheirSymbolsAreInTheDebugPackages) {
  // The id is split as the debug folder is: the first two digits name a subfolder, the rest the
  // file. An id of ab12cd is looked up as ab/12cd.debug.
  const std::regex buildId("Build ID: ([0-9a-f]{2})([0-9a-f]+)");
  int checked = 0;
  for (const auto& [pkg, deb] : debs_) {
    ASSERT_EQ(dbgsyms_.count(pkg + "-dbgsym"), 1u) << pkg;
    const fs::path debugIds = dir_ / (pkg + "-dbgsym") / "usr/lib/debug/.build-id";
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      if (!e.is_regular_file() || !isElf(e.path())) continue;
      SCOPED_TRACE(e.path().string());
      std::string sections, notes;
      ASSERT_EQ(run("readelf -SW " + quote(e.path().string()), &sections), 0);
      // The spaces around the name make it match a whole column of the section table, not part of
      // a longer section name.
      EXPECT_EQ(sections.find(" .symtab "), std::string::npos);
      EXPECT_EQ(sections.find(" .debug_info "), std::string::npos);
      // The debugger finds the symbols by the build id, as for Debian's own packages.
      ASSERT_EQ(run("readelf -n " + quote(e.path().string()), &notes), 0);
      std::smatch id;
      ASSERT_TRUE(std::regex_search(notes, id, buildId)) << notes;
      const fs::path debug = debugIds / id[1].str() / (id[2].str() + ".debug");
      ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
      // run replaces the former contents of sections, so the next check sees the debug file's
      // table alone.
      ASSERT_EQ(run("readelf -SW " + quote(debug.string()), &sections), 0);
      EXPECT_NE(sections.find(" .debug_info "), std::string::npos);
      ++checked;
    }
  }
  // Guards against a pass in which the loops found no programs and so checked nothing.
  EXPECT_GE(checked, 3);
}

// As Debian's own packages: everything root's, folders 0755, the programs
// 0755, every other file (libraries, settings, entries, debug files) 0644; no
// set-id or sticky bit, nothing writable but by root. Built under umask 077.
TEST_F(Packages, FilesHaveDebiansModes) {
  const std::regex entry(R"(([-dl][rwxsStT-]{9}) ([^ ]+) +[0-9]+ [0-9-]+ [0-9:]+ \./([^ ]*).*)");
  for (const auto* packages : {&debs_, &dbgsyms_}) {
    for (const auto& [pkg, file] : *packages) {
      std::string listing;
      ASSERT_EQ(run("dpkg-deb -c " + quote(file.string()), &listing), 0);
      std::istringstream lines(listing);
      int seen = 0;
      for (std::string line; std::getline(lines, line); ++seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_TRUE(m[2] == "0/0" || m[2] == "root/root") << pkg << ": " << line;
        const std::string mode = m[1], path = "/" + m[3].str();
        if (mode[0] == 'l') continue;
        const bool program = path.rfind(std::string(APP_ROOT) + "/files/bin/", 0) == 0;
        EXPECT_EQ(mode, mode[0] == 'd' ? "drwxr-xr-x" : program ? "-rwxr-xr-x" : "-rw-r--r--") << pkg << ": " << path;
      }
      EXPECT_GT(seen, 3) << pkg;
    }
  }
}

// The runtime package's maintainer scripts, run as dpkg --root runs them
// (DPKG_ROOT) on a system tree of their own; dpkg's own part (unpacking,
// removing the files) is done here by hand in between.
class MaintainerScripts : public Packages {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sealsys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sys_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(sys_, ec);
  }
  int script(const char* name, const std::string& args) {
    const fs::path file = dir_ / "control" / kRuntime / name;
    if (!fs::exists(file)) return 0;  // dpkg runs no script the package lacks
    std::string out;
    const int rc = run("DPKG_ROOT=" + quote(sys_.string()) + " " + quote(file.string()) + " " + args + " 2>&1", &out);
    if (rc != 0) ADD_FAILURE() << name << " " << args << ": " << out;
    return rc;
  }
  // What dpkg does after preinst: the package's files into the system.
  void unpack() {
    ASSERT_EQ(run("cp -a --remove-destination " + quote((dir_ / kRuntime).string() + "/.") + " " + quote(sys_.string())),
              0);
  }
  // What dpkg does on purge before postrm: every file and conffile gone, and
  // every folder of the package that is empty then.
  void removeFiles() {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / kRuntime)) {
      // (lexically: the package's links lead nowhere here)
      const fs::path mine = inSystem("/" + e.path().lexically_relative(dir_ / kRuntime).string());
      if (e.is_directory() && !e.is_symlink())
        dirs.push_back(mine);
      else
        fs::remove(mine);
    }
    std::sort(dirs.rbegin(), dirs.rend());
    for (const fs::path& d : dirs) {
      std::error_code ec;
      if (fs::is_empty(d, ec)) fs::remove(d, ec);
    }
  }
  fs::path inSystem(const fs::path& p) const { return sys_ / p.relative_path(); }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  const fs::path appRoot_ = APP_ROOT;
  fs::path sys_;
};

// A purge takes what the packages made and nothing else: /opt and /opt/apps
// stay when they were there before the first installation, go when it made
// them. The administrator's configuration stays until the purge.
TEST_F(MaintainerScripts, PurgeRemovesOnlyTheFoldersTheInstallationMade) {
  const fs::path apps = appRoot_.parent_path(), opt = apps.parent_path();
  struct Case {
    const char* name;
    std::vector<fs::path> before;  // folders there before the installation
  };
  for (const Case& c : {Case{"nothing there", {}}, Case{"/opt there", {opt}}, Case{"/opt/apps there", {opt, apps}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sys_);
    fs::create_directories(sys_);
    for (const fs::path& d : c.before) fs::create_directories(inSystem(d));
    ASSERT_EQ(script("preinst", "install"), 0);
    unpack();
    ASSERT_EQ(script("postinst", "configure"), 0);
    // An upgrade keeps the record of the first installation.
    ASSERT_EQ(script("preinst", "upgrade " PROJECT_VERSION_TEXT), 0);
    unpack();
    ASSERT_EQ(script("postinst", "configure " PROJECT_VERSION_TEXT), 0);
    write(inSystem(appRoot_ / "files/etc/local.conf"), "kept until purge\n");
    ASSERT_EQ(script("prerm", "remove"), 0);
    ASSERT_EQ(script("postrm", "remove"), 0);
    EXPECT_TRUE(fs::exists(inSystem(appRoot_ / "files/etc/local.conf")));
    removeFiles();
    ASSERT_EQ(script("postrm", "purge"), 0);
    EXPECT_FALSE(fs::exists(inSystem(appRoot_)));
    EXPECT_EQ(fs::exists(inSystem(apps)), c.before.size() == 2);
    EXPECT_EQ(fs::exists(inSystem(opt)), c.before.size() >= 1);
  }
}

// The folders above the root are no part of any package, so that dpkg never
// removes them with it; the preinst makes them.
TEST_F(Packages, FoldersAboveTheRootAreLeftOut) {
  for (const auto& [pkg, deb] : debs_) {
    std::string listing;
    ASSERT_EQ(run("dpkg-deb -c " + quote(deb.string()), &listing), 0);
    std::set<std::string> dirs;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) dirs.insert(line.substr(line.rfind(' ') + 1));
    for (fs::path p = fs::path(APP_ROOT).parent_path(); p != p.root_path(); p = p.parent_path())
      EXPECT_EQ(dirs.count("." + p.string() + "/"), 0u) << pkg << ": " << p;
    EXPECT_EQ(dirs.count("." APP_ROOT "/"), 1u) << pkg;
  }
}

// Earlier versions linked the entries from their maintainer scripts. Those
// links go before the package's own entries are unpacked (dpkg would write the
// autostart entry through the old link); anyone else's file stays.
TEST_F(MaintainerScripts, UpgradeTakesTheEarlierVersionsLinksAndNothingElse) {
  const fs::path oldMenu = "/usr/share/applications/" + kRuntime + ".desktop";
  const fs::path autostart = "/etc/xdg/autostart/" + kRuntime + ".desktop";
  fs::create_directories(inSystem(oldMenu).parent_path());
  fs::create_directories(inSystem(autostart).parent_path());
  fs::create_symlink(appRoot_ / "entries/applications/signsvc.desktop", inSystem(oldMenu));
  fs::create_symlink(appRoot_ / "entries/autostart/signsvc.desktop", inSystem(autostart));
  ASSERT_EQ(script("preinst", "upgrade 1.0.0"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(inSystem(oldMenu))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inSystem(autostart))));

  fs::create_symlink("/usr/share/local-entries/signsvc.desktop", inSystem(oldMenu));
  write(inSystem(autostart), "[Desktop Entry]\nHidden=true\n");
  ASSERT_EQ(script("preinst", "upgrade 1.0.0"), 0);
  EXPECT_EQ(fs::read_symlink(inSystem(oldMenu)), "/usr/share/local-entries/signsvc.desktop");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inSystem(autostart))));
}

// The menu and autostart entries belong to the package, so dpkg -S finds
// them: the menu entry a link to the entry below the root under that entry's
// own name (where the platform's application manager links entries/ too,
// the two are one menu entry), the autostart entry a configuration file.
TEST_F(Packages, RuntimeHoldsTheMenuAndAutostartEntries) {
  const fs::path pkg = dir_ / kRuntime;
  const fs::path menu = pkg / "usr/share/applications/signsvc.desktop";
  ASSERT_TRUE(fs::is_symlink(menu));
  EXPECT_EQ(fs::read_symlink(menu), fs::path(APP_ROOT) / "entries/applications/signsvc.desktop");
  EXPECT_TRUE(fs::is_regular_file(root(kRuntime) / "entries/applications/signsvc.desktop"));
  const fs::path autostart = pkg / ("etc/xdg/autostart/" + kRuntime + ".desktop");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(autostart)));
  std::ifstream a(autostart), b(root(kRuntime) / "entries/autostart/signsvc.desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
#ifdef DESKTOP_FILE_VALIDATE
  for (const fs::path& entry : {root(kRuntime) / "entries/applications/signsvc.desktop", autostart}) {
    std::string out;
    EXPECT_EQ(run(quote(DESKTOP_FILE_VALIDATE) + " " + quote(entry.string()) + " 2>&1", &out), 0) << entry << out;
  }
#endif
  std::ifstream c(autostart);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(c), {}).find("Exec=" RUNTIME_ROOT "/files/bin/signsvc\n"),
            std::string::npos);
}

// The installed settings: a configuration file of the package (upgrades keep
// an administrator's edits) that the plug-in reads as signature values in
// DER and the seal checked, with nothing in it the plug-in would ignore.
TEST_F(Packages, SettingsFileIsAConffileThatChoosesDerAndSealChecks) {
  const fs::path conf = root(kRuntime) / "files/etc/sealplug.conf";
  std::ifstream f(conf);
  ASSERT_TRUE(f) << conf;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string problems = "not parsed";
  const sealconf::Settings settings = sealconf::parse(text, &problems);
  EXPECT_EQ(settings.signatureValue, sealconf::SignatureValue::Der);
  EXPECT_EQ(settings.verify, sealconf::Verify::Seal);
  EXPECT_FALSE(settings.verifyInvalid);
  EXPECT_EQ(problems, "");
  for (const char* other : {"rs64", "signature", "trust", "trust-anchors", "crl"})
    EXPECT_NE(text.find(other), std::string::npos) << "the comments name " << other;
  std::ifstream list(dir_ / "control" / kRuntime / "conffiles");
  std::set<std::string> conffiles;
  for (std::string line; std::getline(list, line);) conffiles.insert(line);
  EXPECT_EQ(conffiles, (std::set<std::string>{std::string(APP_ROOT) + "/files/etc/sealplug.conf",
                                              "/etc/xdg/autostart/" + kRuntime + ".desktop"}));
}

#ifdef HARDENING_CHECK
// Every program and library with Debian's hardening: PIE programs, stack
// protector, fortified libc calls, full RELRO with BIND_NOW. Not asked:
// control flow protection, which needs the C library's start files built
// for it (Debian 12's are not) and is an x86 feature to hardening-check.
// Fortify: hardening-check can only see calls the compiler could not prove
// in bounds; a file whose every such call it proved (or whose destinations
// are the callers') shows only plain calls although built fortified.
TEST_F(Packages, ProgramsAndLibrariesAreHardened) {
  int checked = 0, fortified = 0;
  for (const auto& [pkg, deb] : debs_) {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      if (!e.is_regular_file() || !isElf(e.path())) continue;
      SCOPED_TRACE(e.path().string());
      std::string out;
      run(quote(HARDENING_CHECK) + " --nocfprotection --nofortify " + quote(e.path().string()) + " 2>&1", &out);
      for (const char* feature : {"Stack protected: yes", "Read-only relocations: yes", "Immediate binding: yes"})
        EXPECT_NE(out.find(feature), std::string::npos) << out;
      const bool library = e.path().filename().string().find(".so") != std::string::npos;
      EXPECT_NE(out.find(library ? "Position Independent Executable: no, regular shared library"
                                 : "Position Independent Executable: yes"),
                std::string::npos)
          << out;
      if (out.find("Fortify Source functions: yes") != std::string::npos)
        ++fortified;
      else
        EXPECT_NE(out.find("Fortify Source functions: no, only unprotected functions found"), std::string::npos)
            << out;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);
  EXPECT_GT(fortified, 0) << "no fortified call anywhere: the build did not take the hardening flags";
}
#endif

#ifdef LINTIAN
TEST_F(Packages, LintianFindsNothingButTheOverriddenApplicationLayout) {
  std::string files;
  for (const auto* packages : {&debs_, &dbgsyms_})
    for (const auto& [pkg, file] : *packages) files += " " + quote(file.string());
  std::string out;
  EXPECT_EQ(run(quote(LINTIAN) + " --info --pedantic --show-overrides --fail-on none" + files + " 2>/dev/null", &out),
            0)
      << out;
  // Tag lines are "X: package: tag [pointer]"; N: lines explain them. Only
  // overrides may be there (shown with O:, which would fail the exit status).
  const std::regex tagLine("([EWIPXCO]): ([^ ]+): (.*)");
  int overridden = 0, conffile = 0, parents = 0, iconFolders = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, tagLine)) continue;
    // The layout, its parent folders left out, and the settings file kept in
    // it as a configuration file.
    if (m[1] == "O" && m[3].str().rfind("dir-or-file-in-opt [opt/apps/", 0) == 0)
      ++overridden;
    else if (m[1] == "O" && (m[3] == "missing-intermediate-directory [opt/]" ||
                             m[3] == "missing-intermediate-directory [opt/apps/]"))
      ++parents;
    else if (m[1] == "O" && m[2] == kRuntime &&
             m[3].str().rfind("repeated-path-segment apps [opt/apps/" + kRuntime + "/entries/icons/hicolor/", 0) == 0)
      ++iconFolders;
    else if (m[1] == "O" && m[2] == kRuntime &&
             m[3].str().rfind("non-etc-file-marked-as-conffile opt/apps/" + kRuntime + "/files/etc/sealplug.conf ", 0) == 0)
      ++conffile;
    else
      ADD_FAILURE() << line;
  }
  EXPECT_GT(overridden, 0) << "the layout is no longer reported, so its override should go:\n" << out;
  EXPECT_EQ(conffile, 1) << out;
  EXPECT_GT(iconFolders, 0) << "the icon theme's folders are no longer reported, so their override should go:\n" << out;
  EXPECT_EQ(parents, 2 * static_cast<int>(debs_.size())) << out;
}
#endif

TEST_F(Packages, InfoFileNamesTheApplication) {
  QFile f(QString::fromStdString((root(kRuntime) / "info").string()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  ASSERT_EQ(err.error, QJsonParseError::NoError) << err.errorString().toStdString();
  // A missing key or a value that is not a string converts to an empty string, so it fails the
  // comparison here without a check of its own.
  EXPECT_EQ(doc.object().value("appid").toString().toStdString(), kRuntime);
  EXPECT_EQ(doc.object().value("version").toString().toStdString(), PROJECT_VERSION_TEXT);
}
}  // namespace
