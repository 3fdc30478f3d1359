#pragma once
// A Ui for tests: keeps the window commands sent and counts the repaint requests; given a
// status record it also takes a copy of the record at every repaint, so a test sees each
// status a worker showed, in order. The Ui it hands out may outlive it (detached workers).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"

namespace corvane::test {

// The status record as one repaint found it.
using StatusShot = LaunchStatusFields;

class RecordingUi {
 public:
  RecordingUi() : RecordingUi(nullptr) {}
  explicit RecordingUi(StatusHandle status) : state_(std::make_shared<State>()) {
    state_->status = std::move(status);
  }

  Ui ui() const {
    Ui ui;
    ui.request_repaint = [s = state_] {
      std::optional<StatusShot> shot;
      if (s->status) {
        StatusLock lock(*s->status);
        shot = *lock;
      }
      std::lock_guard guard(s->mutex);
      ++s->repaints;
      if (shot) s->shots.push_back(std::move(*shot));
    };
    ui.send = [s = state_](WindowCommand command) {
      std::lock_guard guard(s->mutex);
      s->commands.push_back(std::move(command));
    };
    return ui;
  }

  std::vector<WindowCommand> commands() const {
    std::lock_guard guard(state_->mutex);
    return state_->commands;
  }
  std::vector<WindowCommand> take_commands() {
    std::lock_guard guard(state_->mutex);
    return std::exchange(state_->commands, {});
  }
  int repaints() const {
    std::lock_guard guard(state_->mutex);
    return state_->repaints;
  }
  std::vector<StatusShot> shots() const {
    std::lock_guard guard(state_->mutex);
    return state_->shots;
  }
  // "title | detail" of every shot, in order, without repeats of the same line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& shot : shots()) {
      std::string line = shot.title + " | " + shot.detail;
      if (out.empty() || out.back() != line) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  struct State {
    StatusHandle status;
    mutable std::mutex mutex;
    std::vector<WindowCommand> commands;
    int repaints = 0;
    std::vector<StatusShot> shots;
  };
  std::shared_ptr<State> state_;
};

inline std::vector<WindowCommand::Kind> kinds(const std::vector<WindowCommand>& commands) {
  std::vector<WindowCommand::Kind> out;
  for (const auto& c : commands) out.push_back(c.kind);
  return out;
}

}  // namespace corvane::test
