#pragma once
// Shared by the launch and update tests: stand-in programs placed into installation
// directories, and a Ui that records the status at every repaint.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"
#include "platform/process.h"
#include "support/test_support.h"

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

struct StatusShot {
  LaunchPhase phase;
  std::string title;
  std::string detail;
  std::optional<float> progress;
  std::string failure;
  bool client_present;
  bool hide_requested;
};

// A Ui that takes a snapshot of the status at every repaint and keeps the commands sent.
class RecordingUi {
 public:
  explicit RecordingUi(StatusHandle status) : status_(std::move(status)) {}

  Ui ui() {
    Ui ui;
    ui.request_repaint = [this] {
      StatusShot shot;
      {
        StatusLock lock(*status_);
        shot = {lock->phase,   lock->title,          lock->detail,        lock->progress,
                lock->failure, lock->client_present, lock->hide_requested};
      }
      std::lock_guard guard(mutex_);
      shots_.push_back(std::move(shot));
    };
    ui.send = [this](WindowCommand command) {
      std::lock_guard guard(mutex_);
      commands_.push_back(std::move(command));
    };
    return ui;
  }

  std::vector<StatusShot> shots() {
    std::lock_guard guard(mutex_);
    return shots_;
  }
  std::vector<WindowCommand> commands() {
    std::lock_guard guard(mutex_);
    return commands_;
  }
  // "title | detail" of every snapshot, in order, without repeats of the same line.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& shot : shots()) {
      std::string line = shot.title + " | " + shot.detail;
      if (out.empty() || out.back() != line) out.push_back(line);
    }
    return out;
  }

 private:
  StatusHandle status_;
  std::mutex mutex_;
  std::vector<StatusShot> shots_;
  std::vector<WindowCommand> commands_;
};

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
