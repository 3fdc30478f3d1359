#pragma once
// Shared by the launch and update tests: the stand-in programs, and a Ui that records the
// status at every repaint.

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
#include "update/stand_in_programs.h"

namespace corvane::test {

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

}  // namespace corvane::test
