#pragma once
// A recording Ui and recording worker bodies for the application tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/launcher_app.h"

namespace corvane::test {

class RecordingUi {
 public:
  RecordingUi() : state_(std::make_shared<State>()) {}

  Ui ui() const {
    Ui ui;
    ui.request_repaint = [s = state_] {
      std::lock_guard lock(s->mutex);
      ++s->repaints;
    };
    ui.send = [s = state_](WindowCommand c) {
      std::lock_guard lock(s->mutex);
      s->commands.push_back(std::move(c));
    };
    return ui;
  }

  std::vector<WindowCommand> take_commands() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->commands, {});
  }
  int repaints() const {
    std::lock_guard lock(state_->mutex);
    return state_->repaints;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<WindowCommand> commands;
    int repaints = 0;
  };
  std::shared_ptr<State> state_;
};

inline std::vector<WindowCommand::Kind> kinds(const std::vector<WindowCommand>& commands) {
  std::vector<WindowCommand::Kind> out;
  for (const auto& c : commands) out.push_back(c.kind);
  return out;
}

// Which worker bodies ran, by name, on whichever thread they ran.
class WorkerLog {
 public:
  WorkerLog() : state_(std::make_shared<State>()) {}

  WorkerBodies bodies(bool client_running = false) const {
    WorkerBodies w;
    auto run = [s = state_](std::string name) {
      return [s, name](StatusHandle, std::filesystem::path dir, std::vector<std::string> args, Ui) {
        {
          std::lock_guard lock(s->mutex);
          s->last_run = {dir, args};
        }
        s->add(name);
      };
    };
    w.launch_run = run("launch_run");
    w.restart_run = run("restart_run");
    w.skip_launch = run("skip_launch");
    w.running_poll = [s = state_](std::filesystem::path, StatusHandle, VisibleFlag, Ui) {
      s->add("running_poll");
    };
    w.update_check = [s = state_](StatusHandle, std::filesystem::path, VisibleFlag, Ui) {
      s->add("update_check");
    };
    w.server_targets = [](const std::filesystem::path&) {
      return std::vector<ServerStatus>{{"Primary", "localhost", 4902, {}, {}}};
    };
    w.server_probe = [s = state_](std::vector<ServerStatus>, StatusHandle, VisibleFlag, Ui) {
      s->add("server_probe");
    };
    w.news_fetch = [s = state_](StatusHandle, VisibleFlag, Ui) { s->add("news_fetch"); };
    w.client_running = [s = state_, client_running](const std::filesystem::path&) {
      s->add("client_running");
      return client_running;
    };
    return w;
  }

  int count(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count(state_->names.begin(), state_->names.end(), name));
  }
  // Waits until `name` ran at least `n` times.
  bool wait_for(const std::string& name, int n = 1) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::count(state_->names.begin(), state_->names.end(), name) >= n;
    });
  }
  // The installation directory and arguments the last launch-type run was given.
  std::pair<std::filesystem::path, std::vector<std::string>> last_run() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_run;
  }
  // Detached workers that were not started must not show up even after they had time to.
  int count_after_settling(const std::string& name) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return count(name);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::pair<std::filesystem::path, std::vector<std::string>> last_run;
    void add(const std::string& name) {
      {
        std::lock_guard lock(mutex);
        names.push_back(name);
      }
      changed.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::test
