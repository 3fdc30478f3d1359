#pragma once
// Stand-in programs placed into installation directories (the client and the update helper
// built in tests/update; CORVANE_TEST_CLIENT and CORVANE_TEST_HELPER name them), and a client
// that no pass of closing can end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/test_basics.h"

namespace corvane::test {

// Copies a stand-in program into dir under the given name.
inline std::filesystem::path place_program(const std::filesystem::path& program,
                                           const std::filesystem::path& dir,
                                           const std::string& name) {
  std::filesystem::create_directories(dir);
  auto target = dir / name;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

// The stand-in helper as "CorvaneUpdater.exe" with its script.
inline std::filesystem::path place_helper(const std::filesystem::path& dir,
                                          const std::string& script) {
  auto helper = place_program(CORVANE_TEST_HELPER, dir, "CorvaneUpdater.exe");
  write_file(helper.string() + ".script", script);
  return helper;
}

inline std::filesystem::path place_client(const std::filesystem::path& dir,
                                          const std::string& name = "CorvaneClient.exe") {
  return place_program(CORVANE_TEST_CLIENT, dir, name);
}

// A client that ignores SIGTERM and comes back within milliseconds whenever it is ended, so
// no pass of closing it can succeed. Ended for good with the object.
class RespawningClient {
 public:
  explicit RespawningClient(const std::filesystem::path& program)
      : thread_([this, program] { run(program); }) {}
  ~RespawningClient() {
    stop_ = true;
    thread_.join();
  }
  RespawningClient(const RespawningClient&) = delete;
  RespawningClient& operator=(const RespawningClient&) = delete;

 private:
  void run(const std::filesystem::path& program) {
    std::optional<ChildProcess> current;
    while (!stop_) {
      if (!current || current->try_wait()) {
        ChildOptions options;
        options.program = program;
        options.arguments = {"--term=ignore", "--stay=60000"};
        if (auto child = start_child(options)) current.emplace(std::move(*child));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (current && !current->try_wait()) {
      end_process(current->pid(), EndMode::Forced);
      (void)current->wait();
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::test
