#include "platform/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Ran {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

// Each thread is started while the one before may still be ending: every one of them must
// begin. (A detached std::thread under Windows' thread library could hang for good here on a
// busy machine, one start in a few thousand.)
TEST(DetachedThreads, ThousandsStartedOneAfterAnotherAllRun) {
  constexpr int kThreads = 3000;
  for (int i = 0; i < kThreads; ++i) {
    auto ran = std::make_shared<Ran>();
    start_detached_thread([ran] {
      std::lock_guard lock(ran->mutex);
      ran->done = true;
      ran->changed.notify_all();
    });
    std::unique_lock lock(ran->mutex);
    ASSERT_TRUE(ran->changed.wait_for(lock, 60s, [&] { return ran->done; }))
        << "thread " << i << " of " << kThreads << " never began";
  }
}

TEST(DetachedThreads, TheBodyOwnsWhatItCaptured) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto ran = std::make_shared<Ran>();
  start_detached_thread([held = std::move(held), ran] {
    std::lock_guard lock(ran->mutex);
    ran->done = *held == 7;
    ran->changed.notify_all();
  });
  {
    std::unique_lock lock(ran->mutex);
    ASSERT_TRUE(ran->changed.wait_for(lock, 60s, [&] { return ran->done; }));
  }
  // Released with the thread's body once it has run.
  for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace corvane
