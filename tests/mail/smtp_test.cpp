/*
 * Sends messages through smtp_send to a local relay and checks both sides: the result the caller
 * gets and what the relay recorded. The relay's mode decides whether it offers STARTTLS, lacks it,
 * or refuses MAIL or the message data. Trust comes from SSL_CERT_FILE, which has to be set before
 * the send, so the tests put the CA in place first. The relay's log of MAIL commands shows how far
 * a failed delivery got.
 */
#include "net/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "mail/smtp_test_server.h"

namespace corvane {
namespace {

using test::ScopedEnv;
using test::TestSmtpServer;
using ::testing::HasSubstr;

// A valid delivery to the given port, which tests then change in one field. The message holds a
// line starting with a dot and a line that is a lone dot. In SMTP a lone dot ends the data, so
// such lines arrive whole only if the sender doubles the dot and the receiver takes it off again.
SmtpDelivery delivery_to(std::uint16_t port) {
  SmtpDelivery d;
  d.host = "127.0.0.1";
  d.port = port;
  d.helo_name = "ws01.corp.test";
  d.mail_from = "alice@example.com";
  d.recipients = {"support@localhost"};
  d.message =
      "From: alice@example.com\r\nTo: support@localhost\r\nSubject: t\r\n\r\n"
      "first line\r\n.leading dot\r\n.\r\nlast line\r\n";
  return d;
}

TEST(Smtp, DeliversOverStartTls) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  ScopedEnv trust("SSL_CERT_FILE", test::TestCa::shared().ca_file().string());
  auto d = delivery_to(server.port());
  auto sent = smtp_send(d);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(server.messages(), 1);
  // Byte for byte the same message: had the lone dot ended the data, "last line" would be missing
  // here.
  EXPECT_EQ(test::read_file(server.message(1)), d.message);
  EXPECT_EQ(server.envelope(1),
            "from alice@example.com\nto support@localhost\ntls yes\nhelo ws01.corp.test\n");
}

TEST(Smtp, AddressLiteralAsHeloName) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  ScopedEnv trust("SSL_CERT_FILE", test::TestCa::shared().ca_file().string());
  auto d = delivery_to(server.port());
  d.helo_name = "[127.0.0.1]";
  ASSERT_TRUE(smtp_send(d));
  EXPECT_THAT(server.envelope(1), HasSubstr("helo [127.0.0.1]\n"));
}

// Nothing may reach a relay in the clear, and a relay we cannot verify gets nothing either.
TEST(Smtp, FailuresSendNothing) {
  test::TestCa other_ca;  // a CA that did not sign the relay's certificate
  TestSmtpServer plain(TestSmtpServer::Mode::Plain);
  TestSmtpServer refusing(TestSmtpServer::Mode::Refuse);
  TestSmtpServer untrusted(TestSmtpServer::Mode::StartTls);
  struct Case {
    const char* what;
    // Null for the row where nothing listens; the checks on the relay's records are skipped there.
    const TestSmtpServer* server;
    std::uint16_t port;
    std::string ca;
  };
  std::string ca = test::TestCa::shared().ca_file().string();
  for (const auto& c : std::vector<Case>{
           {"no STARTTLS", &plain, plain.port(), ca},
           {"MAIL refused", &refusing, refusing.port(), ca},
           {"untrusted certificate", &untrusted, untrusted.port(), other_ca.ca_file().string()},
           {"connection refused", nullptr, test::closed_port(), ca},
       }) {
    ScopedEnv trust("SSL_CERT_FILE", c.ca);
    auto sent = smtp_send(delivery_to(c.port));
    ASSERT_FALSE(sent) << c.what;
    EXPECT_FALSE(sent.error().empty()) << c.what;
    if (c.server) {
      EXPECT_EQ(c.server->messages(), 0) << c.what;
    }
    // Stricter than counting messages: the sender's address must not have been sent either, so the
    // delivery has to stop before MAIL.
    if (c.server == &plain || c.server == &untrusted) {
      EXPECT_EQ(c.server->mail_log(), "") << c.what;
    }
    if (c.server == &untrusted) {
      EXPECT_THAT(sent.error(), HasSubstr("certificate"));
    }
    // This relay is trusted and offers TLS, so MAIL does reach it, but encrypted, and its refusal
    // comes back as the error text.
    if (c.server == &refusing) {
      EXPECT_EQ(refusing.mail_log(), "MAIL alice@example.com tls=yes\n");
      EXPECT_EQ(sent.error(), "MAIL failed: 530 5.7.0 Authentication required");
    }
  }
}

// A refusal names the relay's reason, as the relay gave it, but never more than a line of
// plain text.
TEST(Smtp, RefusalsCarryTheRelaysReply) {
  ScopedEnv trust("SSL_CERT_FILE", test::TestCa::shared().ca_file().string());
  const std::string long_text(500, 'x');
  struct Case {
    std::string reply;
    std::string error;
  };
  // In the first row "|" makes a two-line reply. The code 550 is kept once, at the front, and the
  // lines are joined with a space, while the 5.7.1 of both lines stays. In the second row the
  // escape, tab and bell characters are dropped without a replacement, so "Try\tlater" becomes
  // "Trylater" and the printable "[31m" remains.
  for (const auto& c : std::vector<Case>{
           {"550-5.7.1 Relaying denied|550 5.7.1 see https://relay.test/why",
            "MAIL failed: 550 5.7.1 Relaying denied 5.7.1 see https://relay.test/why"},
           {"451 4.3.0 \x1b[31mTry\tlater\x07", "MAIL failed: 451 4.3.0 [31mTrylater"},
           {"552", "MAIL failed: 552"},
       }) {
    TestSmtpServer refusing(TestSmtpServer::Mode::Refuse, c.reply);
    auto sent = smtp_send(delivery_to(refusing.port()));
    ASSERT_FALSE(sent) << c.reply;
    EXPECT_EQ(sent.error(), c.error);
  }
  // Curl names a refused message without the code; the reply follows its text.
  TestSmtpServer data(TestSmtpServer::Mode::RefuseData, "552 5.3.4 Message size exceeds limit");
  auto refused = smtp_send(delivery_to(data.port()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::EndsWith(": 552 5.3.4 Message size exceeds limit"));
  EXPECT_EQ(data.messages(), 0);

  TestSmtpServer verbose(TestSmtpServer::Mode::Refuse, "554 5.7.1 " + long_text);
  auto sent = smtp_send(delivery_to(verbose.port()));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), ::testing::StartsWith("MAIL failed: 554 5.7.1 xxx"));
  // The reply is 10 + 500 = 510 characters long; at most 200 of them may follow the prefix.
  EXPECT_LE(sent.error().size(), std::string("MAIL failed: ").size() + 200);
}

// The socket listens but accept is never called. The kernel still completes the connection from
// the backlog, so the client connects and then waits for a greeting that does not come.
TEST(Smtp, SilentRelayTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto d = delivery_to(ntohs(addr.sin_port));
  d.timeout = std::chrono::seconds(1);
  // The result is kept and the socket closed before the first assertion on it, because a failing
  // ASSERT returns at once and would leave the descriptor open.
  auto sent = smtp_send(d);
  ::close(listener);
  ASSERT_FALSE(sent);
  // curl words it by the stage it was in: "Connection timeout ..." or "Operation timed out ...".
  EXPECT_THAT(sent.error(), AnyOf(HasSubstr("imeout"), HasSubstr("timed out")));
}

TEST(Smtp, AddressesThatWouldSplitACommandAreRefused) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  ScopedEnv trust("SSL_CERT_FILE", test::TestCa::shared().ca_file().string());
  // The rows hold a closing bracket with a line break, a bare line feed, a bracket alone, and an
  // empty address. Each is tried as sender and as second recipient.
  for (std::string bad : {"a@b.org>\r\nRCPT TO:<x@y.org", "a@b.org\nDATA", "a@b.org>", ""}) {
    auto d = delivery_to(server.port());
    d.mail_from = bad;
    EXPECT_FALSE(smtp_send(d)) << bad;
    d = delivery_to(server.port());
    d.recipients = {"support@localhost", bad};
    EXPECT_FALSE(smtp_send(d)) << bad;
  }
  // Also covers the bad second recipient: the valid sender and first recipient must not start a
  // transaction before the whole list has been checked.
  EXPECT_EQ(server.mail_log(), "");
  EXPECT_EQ(server.messages(), 0);
}

}  // namespace
}  // namespace corvane
