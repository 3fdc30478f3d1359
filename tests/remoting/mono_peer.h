#pragma once

// Runs the .NET fixture programs under Mono as real child processes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::remoting::testing {

inline bool mono_available() {
#ifdef CORVANE_MONO
  return true;
#else
  return false;
#endif
}

#ifdef CORVANE_MONO
inline ChildOptions mono(const std::string& program, std::vector<std::string> args) {
  ChildOptions o;
  o.program = CORVANE_MONO;
  o.arguments = {std::string(CORVANE_MONO_FIXTURE) + "/" + program};
  o.arguments.insert(o.arguments.end(), args.begin(), args.end());
  o.capture_stdout = true;
  return o;
}

// The stock TcpChannel server, ended when this goes away.
class MonoServer {
 public:
  MonoServer() {
    auto c = start_child(mono("MonoServer.exe", {"0"}));
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return;
    }
    child_.emplace(std::move(*c));
    std::string line;
    if (child_->read_line(line) && line.starts_with("listening ")) port_ = std::stoi(line.substr(10));
    else ADD_FAILURE() << "the Mono server did not start: " << line;
  }
  ~MonoServer() {
    if (child_) {
      end_process(child_->pid(), EndMode::Forced);
      (void)child_->wait();
    }
  }
  int port() const { return port_; }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

// Runs a fixture client to its end; its output lines and exit code.
inline std::pair<std::vector<std::string>, int> run_mono_client(std::vector<std::string> args) {
  auto c = start_child(mono("MonoClient.exe", std::move(args)));
  if (!c) {
    ADD_FAILURE() << c.error().message;
    return {};
  }
  std::vector<std::string> lines;
  std::string line;
  while (c->read_line(line)) lines.push_back(line);
  auto code = c->wait();
  return {lines, code ? static_cast<int>(*code) : -1};
}
#endif

}  // namespace corvane::remoting::testing
