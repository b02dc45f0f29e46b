// What the tests of this folder share: the built plug-in loaded by path, a
// stand-in PIN service on port 9990, and the two calls of OES_Sign as a
// reader makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "plugin.h"

namespace sigforms {

using Bytes = std::vector<unsigned char>;

class PluginSigning : public ::testing::Test {
 protected:
  // Empties the seal cache (and makes the trace directory) as a reader does
  // when it starts.
  void resetCache() { ASSERT_EQ(support::start(lib), 0); }
  void serve(const std::string& reply) {
    server.reset();  // the port is free again before the next one binds it
    server = std::make_unique<support::PinServer>(reply);
    ASSERT_TRUE(server->listening());
  }

  support::SignArgs args() const { return {sealId, property, digest}; }
  int sign(unsigned char* out, int* len) { return support::sign(lib, args(), out, len); }
  // The two calls (support::signPair). `reported` receives the length
  // query's answer; the signature is what the filling call stored.
  int signPair(Bytes& sig, int& reported) { return support::signPair(lib, args(), sig, &reported); }
  int verify(const Bytes& sig) { return support::verify(lib, sig); }
  std::string message(int code) { return support::message(lib, code); }

  PluginLibrary lib;
  std::unique_ptr<support::PinServer> server;

  std::string sealId;
  Bytes property = {'/', 'D', 'o', 'c', '_', '0', '/', 'S', 'i', 'g', 'n', 's'};
  Bytes digest = Bytes(32, 0x5C);
};

}  // namespace sigforms
