// A software-token store of its own for every test, the token's call log and
// fault switch, and seals to put on the token.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calllog.h"
#include "oes_common.h"
#include "soft_token.h"
#include "support.h"
#include "ukoperator.h"

namespace tokenenv {

using Bytes = support::Bytes;

constexpr char kPin[] = "135790";
constexpr uint32_t kRetries = 3;

using support::sealFile;
// A seal signed by support::pki()'s maker for its signer.
Bytes makeSeal(const std::string& esID, const std::string& name);

// support::TokenTest with support::pki()'s signer and seals to put on it.
class TokenTest : public support::TokenTest {
 protected:
  void SetUp() override;

 public:
  // Device `dev` (present unless unplugged) with application APP1 (user PIN
  // kPin) and container CON1 holding support::pki()'s signer key and certificate.
  void addToken(const std::string& dev = "DEV1", bool unplugged = false);
  using support::TokenTest::addDevice;
  void addApplication(const std::string& dev, const std::string& app);
  void putFile(const std::string& name, const Bytes& data, const std::string& dev = "DEV1");
  // PIC1, PIC2 and PIC3 of DEV1, each with its data and a header declaring it.
  void putSeals(const Bytes& pic1, const Bytes& pic2, const Bytes& pic3);
  std::string appDir(const std::string& dev = "DEV1") const;
  uint32_t pinTriesLeft() const;

  using support::TokenTest::fault;
  std::vector<softtoken::LoggedCall> calls() const;
  void clearCalls() const { clearLog(); }
  // Every handle the log shows opened was closed, most recent first (hash,
  // container, application, device), and the token holds none afterwards.
  ::testing::AssertionResult closedInOrder() const;
  bool called(const std::string& fn) const;
  using support::TokenTest::dir;
};

// A ukOperator and the token library at its install path; the message buffer
// starts filled with 'x', so a text must come back NUL-terminated.
class OperatorTest : public TokenTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string message() const { return std::string(msg, strnlen(msg, sizeof msg)); }

  ukOperator op;
  void* handle = nullptr;
  char msg[oes::kTokenMessageSize];
};

// Trace directory helpers: the KeyRead trace points and the seal cache.
void resetTraceDir();
bool readTrace(const std::string& name, Bytes& out);
bool traceExists(const std::string& name);
void writeCache(const Bytes& data);
Bytes readCache();

}  // namespace tokenenv
