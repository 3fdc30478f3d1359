#pragma once
// Runs feed_server.py as a child for the life of the object.


#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

class FeedServer {
 public:
  // Serves `root`; with a certificate and key it speaks HTTPS.
  explicit FeedServer(const std::filesystem::path& root, const std::filesystem::path& log,
                      const std::filesystem::path& cert = {}, const std::filesystem::path& key = {})
      : log_(log) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     CORVANE_SOURCE_DIR "/tests/news/feed_server.py",
                                     "--root",
                                     root.string(),
                                     "--log",
                                     log.string()};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    server_.emplace(std::move(argv), "the feed server");
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  int port() const { return server_->port(); }
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // One JSON line per request received.
  std::vector<std::string> requests() const { return read_lines(log_); }

 private:

  std::filesystem::path log_;
  std::optional<PortServer> server_;
};

}  // namespace corvane::test
