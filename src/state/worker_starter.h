#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace corvane {

// Runs a worker's body on a thread of its own and returns at once; throws std::system_error
// when no thread can be started, as std::thread does. Empty: a detached std::thread. Tests
// pass their own to run bodies where and when they like, or to fail the start.
using WorkerStarter = std::function<void(std::function<void()>)>;

inline void start_worker(const WorkerStarter& starter, std::function<void()> body) {
  if (starter) {
    starter(std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
}

}  // namespace corvane
