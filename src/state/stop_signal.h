#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

namespace corvane {

// A request for a thread to stop, and waits that end when it comes. It stands where
// std::stop_token would: with the standard library our compilers ship, std::stop_token's
// callbacks and the waits built on them (condition_variable_any with a stop token, jthread's
// stop) now and then miss the request on Windows, and the thread waits for ever. This one
// stands only on a mutex and condition variables.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request_stop();
  bool stop_requested() const { return stopped_.load(); }

  // Sleeps for `duration`, or less when a stop is requested; false when it was.
  bool sleep_for(std::chrono::milliseconds duration) const;

  // Waits on `cv`, whose mutex `lock` holds, until `ready()` or a stop; returns ready(). A
  // stop requested at any moment ends the wait: the request wakes `cv` under its mutex.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) const {
    if (ready()) return true;
    std::mutex& mutex = *lock.mutex();
    // Registered and dropped without the caller's mutex held: request_stop takes that mutex
    // while it holds its own, so this side must never take them the other way round.
    lock.unlock();
    bool result = false;
    {
      Waker waker(*this, [&] {
        std::lock_guard guard(mutex);
        cv.notify_all();
      });
      lock.lock();
      cv.wait(lock, [&] { return stop_requested() || ready(); });
      result = ready();
      lock.unlock();
    }
    lock.lock();
    return result;
  }

 private:
  // Called by request_stop for as long as it lives.
  class Waker {
   public:
    Waker(const StopSignal& signal, std::function<void()> wake);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    const StopSignal& signal_;
    std::list<std::function<void()>>::iterator at_;
  };

  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_;
  mutable std::list<std::function<void()>> wakers_;
};

}  // namespace corvane
