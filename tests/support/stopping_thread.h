#pragma once
// A thread whose body is handed a StopSignal; like std::jthread, destroying it requests the
// stop and joins. (std::jthread's own stop is not used: its waits can miss the request in the
// Windows build.)

#include <functional>
#include <memory>
#include <thread>

#include "state/stop_signal.h"

namespace corvane::test {

class StoppingThread {
 public:
  explicit StoppingThread(std::function<void(const StopSignal&)> body)
      : stop_(std::make_unique<StopSignal>()),
        thread_([body = std::move(body), stop = stop_.get()] { body(*stop); }) {}
  ~StoppingThread() {
    if (thread_.joinable()) {
      stop_->request_stop();
      thread_.join();
    }
  }
  StoppingThread(const StoppingThread&) = delete;
  StoppingThread& operator=(const StoppingThread&) = delete;

  void request_stop() { stop_->request_stop(); }
  void join() { thread_.join(); }

 private:
  std::unique_ptr<StopSignal> stop_;
  std::thread thread_;
};

}  // namespace corvane::test
