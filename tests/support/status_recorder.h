#pragma once
// Records what a worker shows: every repaint request takes a copy of the status fields, so a
// test sees each status line in order. Use recorder.ui() as the Ui of the code under test.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"

namespace corvane::test {

struct StatusLine {
  LaunchPhase phase = LaunchPhase::Busy;
  std::string title;
  std::string detail;
  std::optional<float> progress;
};

class StatusRecorder {
 public:
  LaunchStatus status;

  Ui ui() {
    Ui u;
    u.request_repaint = [this] {
      StatusLine line;
      {
        StatusLock lock(status);
        line = {lock->phase, lock->title, lock->detail, lock->progress};
      }
      std::lock_guard guard(mutex_);
      lines_.push_back(std::move(line));
    };
    return u;
  }
  std::vector<StatusLine> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const StatusLine& l : lines()) out.push_back(l.detail);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StatusLine> lines_;
};

}  // namespace corvane::test
