#pragma once
// tests/mail/smtp_server.py on 127.0.0.1 for the life of the object, with the shared test CA.


#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/web_server.h"

namespace corvane::test {

class TestSmtpServer {
 public:
  enum class Mode { StartTls, Plain, Refuse, RefuseData };

  // `reply`: what a refusing relay answers to MAIL or to the end of DATA (lines separated by
  // "|"); empty: a 530.
  explicit TestSmtpServer(Mode mode, const std::string& reply = {}) {
    const char* names[] = {"starttls", "plain", "refuse", "refuse-data"};
    const TestCa& ca = TestCa::shared();
    std::vector<std::string> argv = {
        "/usr/bin/python3", CORVANE_SOURCE_DIR "/tests/mail/smtp_server.py",
        "--mode",           names[static_cast<int>(mode)],
        "--cert",           ca.cert_file().string(),
        "--key",            ca.key_file().string(),
        "--out",            out_.path().string()};
    if (!reply.empty()) argv.insert(argv.end(), {"--reply", reply});
    server_.emplace(std::move(argv), "smtp_server.py");
  }
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }
  // The Nth message received (from 1), as received.
  std::filesystem::path message(int n) const { return out_ / (std::to_string(n) + ".eml"); }
  std::string envelope(int n) const { return read_file(out_ / (std::to_string(n) + ".envelope")); }
  // Every MAIL command seen, "MAIL <address> tls=yes|no" per line.
  std::string mail_log() const {
    std::error_code ec;
    return std::filesystem::exists(out_ / "mail.log", ec) ? read_file(out_ / "mail.log") : "";
  }
  int messages() const {
    int n = 0;
    while (std::filesystem::exists(message(n + 1))) ++n;
    return n;
  }

 private:

  TempDir out_;
  std::optional<PortServer> server_;
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() { return static_cast<std::uint16_t>(unused_port()); }

}  // namespace corvane::test
