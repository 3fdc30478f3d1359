#pragma once
// A real web server for tests: tests/support/https_server.py on 127.0.0.1, over HTTPS with a
// certificate from a test CA made at run time (tests/support/make_test_ca.sh), or plain HTTP.
//   TestCa          the CA and server certificate, made once per test program
//   TestWebServer   starts the server on a free port, ends it on destruction
// Trust the CA in the code under test with ScopedEnv("SSL_CERT_FILE", ca.ca_file()).
// Needs CORVANE_SOURCE_DIR (set for every test program).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

inline std::filesystem::path support_script(const char* name) {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / name;
}

class TestCa {
 public:
  // The one CA of this test program.
  static const TestCa& shared() {
    static const TestCa ca;
    return ca;
  }
  TestCa() {
    const RunOutput r =
        run_program({"/bin/sh", support_script("make_test_ca.sh").string(), dir_.path().string()});
    if (r.exit_code != 0) throw std::runtime_error("make_test_ca.sh failed: " + r.err);
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

class TestWebServer {
 public:
  struct Options {
    std::filesystem::path root;           // the directory served
    bool tls = true;                      // HTTPS with TestCa::shared()
    std::vector<std::string> extra_args;  // e.g. {"--status", "/x=503", "--slow", "/y=5"}
    bool keep_alive = false;  // HTTP/1.1, connections kept open; else closed after each response
  };

  explicit TestWebServer(Options options) : tls_(options.tls) {
    log_ = log_dir_ / "requests.log";
    connection_log_ = log_dir_ / "connections.log";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     support_script("https_server.py").string(),
                                     "--dir",
                                     options.root.string(),
                                     "--log",
                                     log_.string(),
                                     "--connection-log",
                                     connection_log_.string()};
    if (options.keep_alive) argv.push_back("--keep-alive");
    if (tls_) {
      const TestCa& ca = TestCa::shared();
      argv.insert(argv.end(), {"--cert", ca.cert_file().string(), "--key", ca.key_file().string()});
    }
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    server_.emplace(std::move(argv), "https_server.py");
  }
  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  int port() const { return server_->port(); }
  // "https://localhost:PORT" + path (or http://).
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port()) +
           std::string(path);
  }
  // The request lines seen so far, "GET /path" each, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(log_, ec)) return lines;
    const std::string text = read_file(log_);
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      lines.push_back(text.substr(start, lf - start));
    }
    return lines;
  }
  // How many connections the server has accepted so far.
  std::size_t connections() const {
    std::error_code ec;
    if (!std::filesystem::exists(connection_log_, ec)) return 0;
    const std::string text = read_file(connection_log_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void clear_requests() const {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    std::filesystem::remove(connection_log_, ec);
  }

 private:
  bool tls_;
  TempDir log_dir_;
  std::filesystem::path log_;
  std::filesystem::path connection_log_;
  std::optional<PortServer> server_;
};

}  // namespace corvane::test
