#include "state/stop_signal.h"

namespace corvane {

void StopSignal::request_stop() {
  std::lock_guard lock(mutex_);
  if (stopped_.exchange(true)) return;
  sleepers_.notify_all();
  for (const auto& wake : wakers_) wake();
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return !sleepers_.wait_for(lock, duration, [this] { return stopped_.load(); });
}

StopSignal::Waker::Waker(const StopSignal& signal, std::function<void()> wake) : signal_(signal) {
  std::lock_guard lock(signal_.mutex_);
  at_ = signal_.wakers_.insert(signal_.wakers_.end(), std::move(wake));
}

StopSignal::Waker::~Waker() {
  std::lock_guard lock(signal_.mutex_);
  signal_.wakers_.erase(at_);
}

}  // namespace corvane
