// What the reader tests share: a software token in a store of its own, a
// stand-in signing service on 127.0.0.1:9990 that answers the PIN request,
// and a way to run the built oeshost and collect what it printed.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "support.h"

namespace readertest {

using testpki::Bytes;
using support::pki;

constexpr char kPin[] = "12345678";

struct Outcome {
  int exit = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string out, err;
  QJsonObject json() const;  // stdout parsed as one JSON object (empty when it is not)
};

// Runs oeshost with the built plug-in and the given token store.
Outcome oeshost(const std::vector<std::string>& args, const std::string& store);
// The same in two steps, for a test that acts while it runs.
struct Running {
  pid_t pid = -1;
  std::string out, err;
};
Running start(const std::vector<std::string>& args, const std::string& store);
Outcome finish(const Running& running);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
// A zip file with exactly these names (as given, not normalised) in this
// order, and the entries of a package as the reader takes them.
void writeZip(const std::string& file, const std::vector<std::pair<std::string, Bytes>>& entries,
              zip_int32_t method = ZIP_CM_DEFLATE);
std::vector<std::pair<std::string, Bytes>> entriesOf(const std::string& file);
// The package was refused (exit 5) because `entry` fails its CRC.
void expectDamaged(const Outcome& r, const std::string& entry);
// SM3 by OpenSSL, to check the plug-in's digests against.
Bytes sm3(const Bytes& data);
std::string base64(const Bytes& b);

// A temporary folder holding a token with `seal` (the test seal by default)
// and the PIN service; removed with the fixture.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replaces the token by one holding another seal.
  void useSeal(const Bytes& seal);
  Outcome run(const std::vector<std::string>& args) { return oeshost(args, store_); }

 public:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 protected:

  std::string dir_, store_;
  std::unique_ptr<support::PinServer> pin_;
};

constexpr char kSign0[] = "Doc_0/Signs/Sign_0/";

std::string s(const QJsonValue& v);
QJsonObject signature(const Outcome& r, int i);
// The named check of a signature's report (an empty object when absent).
QJsonObject check(const QJsonObject& sig, const std::string& name);

// A sample document in a.ofd, and seals placed on documents and checked.
class OfdTest : public ReaderTest {
 protected:
  void SetUp() override;
  // Places the token's seal; fails the test when oeshost refused.
  void sign(const std::string& in, const std::string& out, const std::string& at = "100,150");
  Outcome verify(const std::string& doc, bool strict);

 public:
  // Rewrites one file of a package.
  void change(const std::string& doc, const std::string& name, const std::function<void(Bytes&)>& edit);
  Bytes entry(const std::string& doc, const std::string& name);
};

}  // namespace readertest
