// The Debian packages as a machine would receive them: built with cpack into a
// temporary directory, unpacked with dpkg-deb -x, and looked at file by file.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {
const std::string kRuntime = "com.morvaholdings.sealplug";
const std::string kSofttoken = "com.morvaholdings.sealplug-softtoken";

// Runs a shell command, returns its exit status and standard output.
int run(const std::string& cmd, std::string* out = nullptr) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) text.append(buf.data(), n);
  int status = pclose(p.release());
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool isElf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  return f.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/sealpkg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string log;
    ASSERT_EQ(run(quote(CPACK_PROGRAM) + " --config " + quote(CPACK_CONFIG) + " -B " + quote(dir_.string()) +
                      " 2>&1",
                  &log),
              0)
        << log;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".deb") continue;
      std::string name;
      ASSERT_EQ(run("dpkg-deb -f " + quote(e.path().string()) + " Package", &name), 0);
      name.erase(name.find_last_not_of("\n ") + 1);
      debs_[name] = e.path();
      ASSERT_EQ(run("dpkg-deb -x " + quote(e.path().string()) + " " + quote((dir_ / name).string())), 0);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static fs::path root(const std::string& pkg) { return dir_ / pkg / fs::path(APP_ROOT).relative_path(); }
  static std::string field(const std::string& pkg, const char* name) {
    std::string v;
    run("dpkg-deb -f " + quote(debs_[pkg].string()) + " " + name, &v);
    v.erase(v.find_last_not_of("\n ") + 1);
    return v;
  }

  static fs::path dir_;
  static std::map<std::string, fs::path> debs_;
};
fs::path Packages::dir_;
std::map<std::string, fs::path> Packages::debs_;

TEST_F(Packages, AreBuiltWithTheProjectVersion) {
  ASSERT_EQ(debs_.count(kRuntime), 1u);
  EXPECT_EQ(field(kRuntime, "Version"), PROJECT_VERSION_TEXT);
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
  for (const char* p : {"files/libs/roda5.1.0.so", "files/bin/sealtool", "files/bin/oeshost"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(fs::exists(root(kRuntime) / p));
  }
}

#ifdef WITH_SOFTTOKEN
TEST_F(Packages, SofttokenHoldsTheTokenAndTheTools) {
  for (const char* p : {"files/libs/roda5.1.0.so", "files/bin/sealtool", "files/bin/oeshost"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(root(kSofttoken) / p));
  }
  EXPECT_FALSE(fs::exists(root(kSofttoken) / "files/libs/libsealplug.so"));
}
#endif

TEST_F(Packages, InstallNothingOutsideTheApplicationRoot) {
  for (const auto& [pkg, deb] : debs_) {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      const fs::path rel = fs::relative(e.path(), dir_ / pkg);
      const std::string s = "/" + rel.string();
      const std::string app = APP_ROOT;
      // Only the folders leading to the root, and what lies below it.
      const bool inside = s.rfind(app + "/", 0) == 0 || s == app || app.rfind(s + "/", 0) == 0;
      EXPECT_TRUE(inside) << pkg << ": " << s;
    }
  }
}

TEST_F(Packages, LibraryAndProgramDependenciesResolve) {
  int checked = 0;
  for (const auto& [pkg, deb] : debs_) {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / pkg)) {
      if (!e.is_regular_file() || !isElf(e.path())) continue;
      SCOPED_TRACE(e.path().string());
      std::string out;
      EXPECT_EQ(run("env -u LD_LIBRARY_PATH ldd " + quote(e.path().string()) + " 2>&1", &out), 0) << out;
      EXPECT_EQ(out.find("not found"), std::string::npos) << out;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);  // the plug-in, the network library, the service at least
}

TEST_F(Packages, ProgramsLookForTheirFilesBelowTheApplicationRoot) {
  if (std::string(RUNTIME_ROOT) != APP_ROOT)
    GTEST_SKIP() << "this build's install root is " << RUNTIME_ROOT << ", not " << APP_ROOT;
  const fs::path plugin = root(kRuntime) / "files/libs/libsealplug.so";
  std::ifstream f(plugin, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* p : {"/files/libs/libZAMNetWork.so.1.0.0", "/files/libs/roda5.1.0.so"})
    EXPECT_NE(image.find(std::string(APP_ROOT) + p), std::string::npos) << p;
}

TEST_F(Packages, InfoFileNamesTheApplication) {
  QFile f(QString::fromStdString((root(kRuntime) / "info").string()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  ASSERT_EQ(err.error, QJsonParseError::NoError) << err.errorString().toStdString();
  EXPECT_EQ(doc.object().value("appid").toString().toStdString(), kRuntime);
  EXPECT_EQ(doc.object().value("version").toString().toStdString(), PROJECT_VERSION_TEXT);
}
}  // namespace
