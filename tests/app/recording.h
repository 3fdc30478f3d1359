#pragma once
// Recording worker bodies for the application tests (the recording Ui is
// support/recording_ui.h).

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/launcher_app.h"
#include "support/recording_ui.h"

namespace corvane::test {

// Which worker bodies ran, by name. The bodies' starter runs each body at once on the
// thread that starts it, so a worker that was not started has not run, without waiting.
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
    w.start_thread = [](std::function<void()> body) { body(); };
    return w;
  }

  int count(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count(state_->names.begin(), state_->names.end(), name));
  }
  // The installation directory and arguments the last launch-type run was given.
  std::pair<std::filesystem::path, std::vector<std::string>> last_run() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_run;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> names;
    std::pair<std::filesystem::path, std::vector<std::string>> last_run;
    void add(const std::string& name) {
      std::lock_guard lock(mutex);
      names.push_back(name);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::test
