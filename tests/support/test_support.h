#pragma once
// Helpers of the Linux test programs that start processes and servers (header-only; include
// "support/test_support.h"). It brings the portable ones of support/test_basics.h along
// (TempDir, ScopedEnv, wait_until, write_file, read_file, lines_of_text, read_lines).
//   unused_port   a port on 127.0.0.1 where nothing listens (support/tcp_listener.h)
//   run_program   runs a program directly (no shell), gives its exit code, stdout and stderr
//   Xvfb          a private virtual display for the life of the object; sets DISPLAY
//   PortServer    a test server program that prints its port first, for the life of the object
//   self_executable   the running test binary, for re-running it as a child

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tcp_listener.h"
#include "support/test_basics.h"

extern char** environ;

namespace corvane::test {

inline std::filesystem::path self_executable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

// Waits for a child of this process to end; its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Ends a child this process started (SIGTERM) and reaps it; pid is 0 afterwards.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid);
  pid = 0;
}

struct RunOutput {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// argv[0] is the program (looked up on PATH when it has no slash). `env` entries
// ("NAME=value") are added to, or replace those of, the current environment.
inline RunOutput run_program(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& add : env)
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunOutput result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = reap(pid);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A test server program (Python, usually) that binds port 0 and prints the port it got as
// its first line. Started with an empty standard input; ended with SIGTERM on destruction.
// Starts a program with its standard output on a pipe (standard error too, or on /dev/null
// when `quiet`) and reads the first line it prints, waiting up to 20 s. The line comes without
// its newline; the child is ended and an error thrown when it prints none.
inline std::string start_and_read_first_line(std::vector<std::string> argv, const std::string& name,
                                             pid_t& pid, bool quiet = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + name);
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    end_child(pid);
    throw std::runtime_error(name + " did not report what it was started for");
  }
  line.resize(line.find('\n'));
  return line;
}

class PortServer {
 public:
  PortServer(std::vector<std::string> argv, const std::string& name)
      : port_(std::stoi(start_and_read_first_line(std::move(argv), name, pid_))) {}
  ~PortServer() { stop(); }
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  int port() const { return port_; }

 private:
  void stop() { end_child(pid_); }

  pid_t pid_ = 0;
  int port_ = 0;
};

// A private X server with DISPLAY set to it while the object lives. Throws when Xvfb cannot
// start. The server gets SIGTERM when the thread that made it ends, so a crashed test leaves
// no server behind.
//
// Display numbers come from 200-999 and are chosen here, not by Xvfb's -displayfd search:
// that search briefly takes over the socket of every display below the free one, and
// clients of those servers that connect at that moment fail.
class Xvfb {
 public:
  Xvfb() {
    std::string xvfb = find_xvfb();
    // Unsigned: with a pid_max of 4194304 the product overflows an int.
    int first = static_cast<int>(static_cast<unsigned long long>(::getpid()) * 7919 % 800);
    for (int attempt = 0; attempt < 800 && display_.empty(); ++attempt) {
      int n = 200 + (first + attempt) % 800;
      if (display_in_use(n)) continue;
      // Serialises the processes of the test run that try the same number.
      std::string lock = "/tmp/.corvane-xvfb-" + std::to_string(n) + ".lock";
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || display_in_use(n) || !start(xvfb, n)) {
        ::close(fd);
        continue;
      }
      lock_fd_ = fd;
      display_ = ":" + std::to_string(n);
    }
    if (display_.empty()) throw std::runtime_error("no display for Xvfb");
    env_.emplace("DISPLAY", display_);
  }
  ~Xvfb() {
    env_.reset();
    stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  static std::string find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (std::size_t pos = 0; pos <= dirs.size();) {
      std::size_t colon = dirs.find(':', pos);
      if (colon == std::string::npos) colon = dirs.size();
      std::string candidate = dirs.substr(pos, colon - pos) + "/Xvfb";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      pos = colon + 1;
    }
    throw std::runtime_error("Xvfb not found");
  }

  // A server (with or without a lock file) that listens on the display's abstract socket.
  static bool display_in_use(int n) {
    if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) return true;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return used;
  }

  // Starts Xvfb on display n; true once it reports that it is ready.
  bool start(const std::string& xvfb, int n) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::string display = ":" + std::to_string(n);
    // -noreset: by default the server resets whenever its last client leaves, and a client
    // that connects during the reset is dropped ("cannot open display"). Tests that poll
    // with short-lived connections make that happen all the time.
    std::vector<std::string> argv = {xvfb, display,        "-displayfd", "3",   "-screen",
                                     "0",  "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 3);  // without O_CLOEXEC
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = pid;
    std::string reply;
    pollfd p{fds[0], POLLIN, 0};
    // Generous: on a loaded machine the server can take long to get going; a server that
    // lost the display to another one ends at once and is seen as end of the pipe.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char c[32];
      ssize_t got = ::read(fds[0], c, sizeof c);
      if (got <= 0) break;  // the server ended: the display was taken after all
      reply.append(c, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (reply.find('\n') == std::string::npos) {
      stop();
      return false;
    }
    return true;
  }

  void stop() { end_child(pid_); }

  pid_t pid_ = 0;
  int lock_fd_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace corvane::test
