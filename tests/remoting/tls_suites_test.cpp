// Which TLS 1.2 suites the service and the helper agree to, tried with the openssl program as
// the other side. The certificate has an RSA key, so that the suites without forward secrecy
// (static RSA key exchange) could be chosen at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "fixture_service.h"
#include "platform/process.h"
#include "remoting/client.h"
#include "remoting/server.h"
#include "support/test_basics.h"

namespace corvane::remoting {
namespace {

class TlsSuites : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildOptions o;
    o.program = "openssl";
    o.arguments = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_.string(),
                   "-out", cert_.string(), "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
    o.discard_output = true;
    auto made = run_and_wait(o);
    ASSERT_TRUE(made && *made == 0);
  }
  // Must stay declared before cert_ and key_, since members are initialised in declaration order
  // and both paths are built from it.
  test::TempDir dir_;
  const std::filesystem::path cert_ = dir_ / "c.pem";
  const std::filesystem::path key_ = dir_ / "k.pem";
};

struct Suite {
  const char* name;
  // Whether the handshake is expected to succeed when this suite is the only TLS 1.2 suite the
  // openssl side offers.
  bool taken;
};
// Static RSA key exchange, CBC with SHA-1 and with SHA-2, with and without ECDHE; then the two
// AEAD ciphers with ECDHE.
constexpr Suite kSuites[] = {
    {"AES256-GCM-SHA384", false},
    {"AES128-SHA", false},
    {"AES256-SHA256", false},
    {"ECDHE-RSA-AES128-SHA", false},
    {"ECDHE-RSA-AES256-SHA384", false},
    {"ECDHE-RSA-AES256-GCM-SHA384", true},
    {"ECDHE-RSA-CHACHA20-POLY1305", true},
};

TEST_F(TlsSuites, TheServiceTakesOnlyEphemeralKeyExchangeWithAead) {
  testing::FixtureService service;
  ServerOptions o;
  // Port 0 lets the system pick a free port, which is read back through tls_port() after the
  // start.
  o.tls_port = 0;
  o.cert_file = cert_.string();
  o.key_file = key_.string();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  const std::string address = "127.0.0.1:" + std::to_string(*(*server)->tls_port());
  for (const Suite& suite : kSuites) {
    ChildOptions client;
    client.program = "openssl";
    // With -verify_return_error a certificate problem also ends the handshake, so exit code 0
    // means that both the suite and the certificate were accepted.
    client.arguments = {"s_client", "-connect", address, "-tls1_2", "-cipher", suite.name,
                        "-CAfile", cert_.string(), "-verify_return_error"};
    // End of input makes s_client quit once connected; otherwise it would wait for something to
    // send.
    client.empty_stdin = true;
    client.capture_stdout = true;
    client.capture_stderr = true;
    auto child = start_child(client);
    ASSERT_TRUE(child);
    std::string out, err;
    // Drain both pipes before waiting, or a child blocked on a full pipe would never exit.
    ASSERT_TRUE(child->read_all(out, err));
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code == 0, suite.taken) << suite.name << "\n" << err;
    if (suite.taken) {
      EXPECT_NE(out.find(std::string("Cipher is ") + suite.name), std::string::npos) << out;
    }
  }
  // TLS 1.3 as before.
  ChildOptions client;
  client.program = "openssl";
  // No -cipher here, because that option does not govern TLS 1.3 suites.
  client.arguments = {"s_client", "-connect", address, "-tls1_3", "-CAfile", cert_.string(),
                      "-verify_return_error"};
  client.empty_stdin = true;
  client.discard_output = true;
  auto code = run_and_wait(client);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  (*server)->stop();
}

TEST_F(TlsSuites, TheHelperTakesOnlyEphemeralKeyExchangeWithAead) {
  for (const Suite& suite : kSuites) {
    ChildOptions o;
    o.program = "openssl";
    // Pinning the server to TLS 1.2 keeps a connection from succeeding through a 1.3 suite that
    // -cipher does not restrict.
    o.arguments = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www", "-cert", cert_.string(),
                   "-key", key_.string(), "-tls1_2", "-cipher", suite.name};
    o.empty_stdin = true;
    o.capture_stdout = true;
    auto server = start_child(o);
    ASSERT_TRUE(server);
    std::string line, port;
    while (port.empty() && server->read_line(line)) {
      if (line.starts_with("ACCEPT ")) port = line.substr(line.rfind(':') + 1);
    }
    ASSERT_FALSE(port.empty());
    RemotingOptions ro;
    ro.ca_file = cert_.string();
    ro.connect_timeout = std::chrono::seconds(20);
    auto proxy = connect_update_service("gtcp://localhost:" + port + "/AutoUpdate.rem", ro);
    EXPECT_EQ(static_cast<bool>(proxy), suite.taken)
        << suite.name << ": " << (proxy ? "connected" : proxy.error());
    proxy = std::unexpected("");  // closes the connection, so that s_server ends
    ::kill(static_cast<pid_t>(server->pid()), SIGTERM);
    server->close_output();
    // Only the wait itself is checked, not the exit code, since the server may have been ended by
    // the signal.
    EXPECT_TRUE(server->wait());
  }
}

}  // namespace
}  // namespace corvane::remoting
