/*
 * Gives each reader test a world of its own and runs oeshost in it as a child process. The fixture
 * makes a temporary folder, puts a token store in it and starts the PIN service, so the base SetUp
 * must finish before path or run is used. A run goes through start, which sends the output to
 * files named after the store, and finish, which waits, collects them into an Outcome and deletes
 * them. The remaining helpers read, rewrite or build packages and pick values out of the JSON
 * report.
 */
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
#include "trace_files.h"

namespace readertest {

namespace {
// A token in a store of its own, holding `seal`.
std::string makeToken(const std::string& parent, const Bytes& seal) {
  // EXPECT lets the store be returned even after an error; useSeal then stops on an empty one.
  support::SoftToken t = support::makeSoftToken(parent, support::oneSealToken(kPin, seal));
  EXPECT_TRUE(t.error.empty()) << t.error;
  return t.store;
}
}  // namespace

QJsonObject Outcome::json() const {
  // Text that does not parse gives a null document, whose object() is empty, so lookups fall back
  // to their defaults.
  return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

Bytes readFile(const std::string& path) {
  // A file that cannot be opened reads as empty bytes, with no failure reported.
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

Bytes sm3(const Bytes& data) {
  // An SM3 digest is 32 bytes long.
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
  const support::TokenCommand command(argv, store);

  // Output goes to files beside the token, read once the program ended.
  r.out = store + ".out";
  // Both names depend on the store alone, so finish one run before starting another on the same
  // store.
  r.err = store + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&r.pid, OESHOST_PATH, &fa, nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error instead of setting errno. The pid is set to -1 so that finish
  // does not wait for a child that never existed.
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
  // The output files are complete only once the child has ended, so this wait comes before reading
  // them.
  waitpid(running.pid, &status, 0);
  // A child killed by signal 11 gives exit -1 and signal 11; one that returns 5 gives exit 5 and
  // signal 0.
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

// A zip file with exactly these names (as given, not normalised) in this order.
void writeZip(const std::string& file, const std::vector<std::pair<std::string, Bytes>>& entries, zip_int32_t method) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it in zip_close, so
    // entries must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, e.second.data(), e.second.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t i = zip_file_add(z, e.first.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << e.first << ": " << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::vector<std::pair<std::string, Bytes>> entriesOf(const std::string& file) {
  OfdPackage p;
  std::string error;
  EXPECT_TRUE(p.read(file, error)) << error;
  std::vector<std::pair<std::string, Bytes>> out;
  for (const OfdPackage::Entry& e : p.entries()) out.emplace_back(e.name, e.data);
  return out;
}

void expectDamaged(const Outcome& r, const std::string& entry) {
  EXPECT_EQ(r.exit, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("damaged package (" + entry), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("CRC"), std::string::npos) << r.err;
}

void ReaderTest::SetUp() {
  // What an earlier test left in the trace directory (the plug-in's seal
  // cache among it, which OES_GetSeal takes before the token) is not this
  // test's token: each starts from an empty one. The trace lock is held.
  std::error_code ec;
  // With ec, a missing trace directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(support::kTraceDir, ec))
    std::filesystem::remove_all(e.path(), ec);
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/oeshost-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  useSeal(pki().seal);
  pin_ = std::make_unique<support::PinServer>(kPin);
  ASSERT_TRUE(pin_->listening()) << "port 9990 is taken";
}

void ReaderTest::useSeal(const Bytes& seal) {
  // On the first call from SetUp store_ is still empty and there is nothing to remove.
  if (!store_.empty()) std::filesystem::remove_all(store_);
  store_ = makeToken(dir_, seal);
  ASSERT_FALSE(store_.empty());
}

void ReaderTest::TearDown() {
  pin_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A missing or non-string value becomes an empty string.
std::string s(const QJsonValue& v) { return v.toString().toStdString(); }

QJsonObject signature(const Outcome& r, int i) { return r.json()["signatures"].toArray()[i].toObject(); }

QJsonObject check(const QJsonObject& sig, const std::string& name) {
  for (const QJsonValue& c : sig["checks"].toArray())
    if (s(c.toObject()["name"]) == name) return c.toObject();
  return {};
}

void OfdTest::SetUp() {
  // The base comes first because run needs store_ and path needs dir_.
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
  // The edit works on a copy, which put then stores under the same name.
  Bytes data = p.find(name)->data;
  edit(data);
  p.put(name, data);
  ASSERT_TRUE(p.write(path(doc), error)) << error;
}

Bytes OfdTest::entry(const std::string& doc, const std::string& name) {
  OfdPackage p;
  std::string error;
  EXPECT_TRUE(p.read(path(doc), error)) << error;
  // The pointer leads into p, so the bytes are copied out before p goes away. A missing entry and
  // an empty one both return empty bytes.
  const OfdPackage::Entry* e = p.find(name);
  return e == nullptr ? Bytes() : e->data;
}

}  // namespace readertest
