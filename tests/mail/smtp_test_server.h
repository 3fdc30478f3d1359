#pragma once
// tests/mail/smtp_server.py on 127.0.0.1 for the life of the object, with the shared test CA.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/web_server.h"

namespace corvane::test {

class TestSmtpServer {
 public:
  enum class Mode { StartTls, Plain, Refuse };

  explicit TestSmtpServer(Mode mode) {
    const char* names[] = {"starttls", "plain", "refuse"};
    const TestCa& ca = TestCa::shared();
    std::vector<std::string> argv = {
        "/usr/bin/python3", CORVANE_SOURCE_DIR "/tests/mail/smtp_server.py",
        "--mode",           names[static_cast<int>(mode)],
        "--cert",           ca.cert_file().string(),
        "--key",            ca.key_file().string(),
        "--out",            out_.path().string()};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start smtp_server.py");
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("smtp_server.py did not report its port");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~TestSmtpServer() { stop(); }
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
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
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  TempDir out_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() { return static_cast<std::uint16_t>(free_tcp_port()); }

}  // namespace corvane::test
