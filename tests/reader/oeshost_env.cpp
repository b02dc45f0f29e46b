#include "oeshost_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ofdpackage.h"
#include "soft_token.h"

extern char** environ;

namespace readertest {

namespace {
// A token in a store of its own: one device, one application with the PIN,
// one container with the signer's key and certificate, `seal` in "PIC1"
// (behind its 8-byte header: little-endian length, four octets not read).
std::string makeToken(const std::string& parent, const Bytes& seal) {
  using support::sealFile;
  sealmaker::TokenSpec spec;
  spec.devices = {"dev1"};
  spec.application = "app1";
  spec.container = "con1";
  spec.pin = kPin;
  spec.maxRetries = 1000;
  // The seal files are written here, with the header whose unread octets are
  // not zero, so that a reader that read them would be caught.
  spec.identity = support::pkiSigner();
  spec.extraFiles = {{"PIC1", sealFile(seal)}, {"PIC2", sealFile({})}, {"PIC3", sealFile({})}};
  support::SoftToken t = support::makeSoftToken(parent, spec);
  EXPECT_TRUE(t.error.empty()) << t.error;
  return t.store;
}
}  // namespace

QJsonObject Outcome::json() const {
  return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
  return out;
}

std::string base64(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64().toStdString();
}

Running start(const std::vector<std::string>& args, const std::string& store) {
  Running r;
  std::vector<std::string> argv = {OESHOST_PATH, "--plugin", PLUGIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"SOFTTOKEN_STORE=" + store};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("SOFTTOKEN_STORE=", 0) != 0) env.push_back(*e);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);

  // Output goes to files beside the token, read once the program ended.
  r.out = store + ".out";
  r.err = store + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&r.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << OESHOST_PATH;
    r.pid = -1;
  }
  return r;
}

Outcome finish(const Running& running) {
  Outcome r;
  if (running.pid < 0) return r;
  int status = 0;
  waitpid(running.pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  Bytes o = readFile(running.out), e = readFile(running.err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  unlink(running.out.c_str());
  unlink(running.err.c_str());
  return r;
}

Outcome oeshost(const std::vector<std::string>& args, const std::string& store) {
  return finish(start(args, store));
}

void ReaderTest::SetUp() {
  char tmpl[] = "/tmp/oeshost-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  useSeal(pki().seal);
  pin_ = std::make_unique<support::PinServer>(kPin);
  ASSERT_TRUE(pin_->listening()) << "port 9990 is taken";
}

void ReaderTest::useSeal(const Bytes& seal) {
  if (!store_.empty()) std::filesystem::remove_all(store_);
  store_ = makeToken(dir_, seal);
  ASSERT_FALSE(store_.empty());
}

void ReaderTest::TearDown() {
  pin_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string s(const QJsonValue& v) { return v.toString().toStdString(); }

QJsonObject signature(const Outcome& r, int i) { return r.json()["signatures"].toArray()[i].toObject(); }

QJsonObject check(const QJsonObject& sig, const std::string& name) {
  for (const QJsonValue& c : sig["checks"].toArray())
    if (s(c.toObject()["name"]) == name) return c.toObject();
  return {};
}

void OfdTest::SetUp() {
  ReaderTest::SetUp();
  Outcome r = run({"sample", path("a.ofd")});
  ASSERT_EQ(r.exit, 0) << r.err;
}

void OfdTest::sign(const std::string& in, const std::string& out, const std::string& at) {
  Outcome r = run({"sign", path(in), "--page", "1", "--at", at, "-o", path(out)});
  ASSERT_EQ(r.exit, 0) << r.err << r.out;
}

Outcome OfdTest::verify(const std::string& doc, bool strict) {
  std::vector<std::string> args = {"--json", "verify", path(doc)};
  if (strict) args.push_back("--strict");
  return run(args);
}

void OfdTest::change(const std::string& doc, const std::string& name, const std::function<void(Bytes&)>& edit) {
  OfdPackage p;
  std::string error;
  ASSERT_TRUE(p.read(path(doc), error)) << error;
  ASSERT_NE(p.find(name), nullptr) << name;
  Bytes data = p.find(name)->data;
  edit(data);
  p.put(name, data);
  ASSERT_TRUE(p.write(path(doc), error)) << error;
}

Bytes OfdTest::entry(const std::string& doc, const std::string& name) {
  OfdPackage p;
  std::string error;
  EXPECT_TRUE(p.read(path(doc), error)) << error;
  const OfdPackage::Entry* e = p.find(name);
  return e == nullptr ? Bytes() : e->data;
}

}  // namespace readertest
