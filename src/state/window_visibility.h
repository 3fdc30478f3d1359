#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "state/stop_signal.h"

namespace corvane {

// Whether the launcher window is shown (not hidden to the tray). Read without a lock; a
// thread with nothing to do while the window is hidden waits for it to be shown instead of
// looking again and again, so a hidden launcher does not wake at all. Every change wakes the
// waiters.
class WindowVisibility {
 public:
  explicit WindowVisibility(bool shown = false) : shown_(shown) {}
  WindowVisibility(const WindowVisibility&) = delete;
  WindowVisibility& operator=(const WindowVisibility&) = delete;

  bool load() const { return shown_.load(); }
  void store(bool shown) {
    {
      // Changed under the lock, so a waiter between its test and its sleep cannot miss it.
      std::lock_guard lock(mutex_);
      shown_.store(shown);
    }
    changed_.notify_all();
  }
  // Returns once the window is shown (true) or `stop` is requested (false).
  bool wait_until_shown(const StopSignal& stop) const {
    std::unique_lock lock(mutex_);
    return stop.wait(lock, changed_, [this] { return shown_.load(); });
  }

 private:
  std::atomic<bool> shown_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace corvane
