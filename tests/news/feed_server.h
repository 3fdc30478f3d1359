#pragma once
// Runs feed_server.py as a child for the life of the object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start the feed server");
    }
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the feed server did not start");
    }
    port_ = std::stoi(line);
  }
  ~FeedServer() { stop(); }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One JSON line per request received.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log_)) return lines;
    std::istringstream in(read_file(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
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

  std::filesystem::path log_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace corvane::test
