#include "state/launch_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/stopping_thread.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

// Texts from outside (a helper's line, a server's error, a manifest's path) can be of any
// length; the window's drawing library gives up on very long ones. What is kept is bounded.
TEST(StatusWriters, KeepEveryTextBounded) {
  const std::string huge = std::string(31999, 'x') + "\xC3\xA9" + std::string(8000, 'y');
  struct Case {
    const char* name;
    std::function<void(LaunchStatus&, const Ui&)> write;
    std::function<std::string(const LaunchStatusFields&)> read;
  };
  const Case cases[] = {
      {"status title",
       [&](LaunchStatus& s, const Ui& ui) {
         set_status(s, ui, LaunchPhase::Busy, huge, "d", std::nullopt);
       },
       [](const LaunchStatusFields& f) { return f.title; }},
      {"status detail",
       [&](LaunchStatus& s, const Ui& ui) {
         set_status(s, ui, LaunchPhase::Busy, "t", huge, std::nullopt);
       },
       [](const LaunchStatusFields& f) { return f.detail; }},
      {"failure", [&](LaunchStatus& s, const Ui& ui) { set_failed(s, ui, true, huge); },
       [](const LaunchStatusFields& f) { return f.failure; }},
      {"starting detail", [&](LaunchStatus& s, const Ui& ui) { set_starting(s, ui, huge); },
       [](const LaunchStatusFields& f) { return f.detail; }},
      {"runtime detail", [&](LaunchStatus& s, const Ui& ui) { set_installing_dotnet(s, ui, huge); },
       [](const LaunchStatusFields& f) { return f.detail; }},
  };
  for (const Case& c : cases) {
    LaunchStatus status;
    c.write(status, Ui{});
    StatusLock lock(status);
    const std::string kept = c.read(*lock);
    EXPECT_LE(kept.size(), kShownTextMaxBytes) << c.name;
    EXPECT_TRUE(kept.ends_with("\xE2\x80\xA6")) << c.name;
    EXPECT_TRUE(huge.starts_with(kept.substr(0, kept.size() - 3))) << c.name;
  }
  // Short texts stay as they are.
  LaunchStatus status;
  set_status(status, Ui{}, LaunchPhase::Busy, "Updating Corvane...", "a line", 0.5f);
  StatusLock lock(status);
  EXPECT_EQ(lock->title, "Updating Corvane...");
  EXPECT_EQ(lock->detail, "a line");
}

// A thread waiting for a hidden window is woken by its showing, or by being stopped.
TEST(WindowVisibility, AWaitEndsWhenTheWindowIsShownOrTheWaiterIsStopped) {
  const StopSignal never;
  WindowVisibility shown(true);
  EXPECT_TRUE(shown.wait_until_shown(never));

  WindowVisibility visibility(false);
  bool woke_shown = false;
  std::thread waiter([&] { woke_shown = visibility.wait_until_shown(never); });
  visibility.store(false);  // still hidden: the waiter goes on waiting
  visibility.store(true);
  waiter.join();
  EXPECT_TRUE(woke_shown);
  EXPECT_TRUE(visibility.load());

  visibility.store(false);
  bool woke = true;
  test::StoppingThread stopped([&](const StopSignal& stop) { woke = visibility.wait_until_shown(stop); });
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(visibility.load());
}

// Many waiters stopped at once, round after round: every one of them wakes, whether the stop
// comes before, during or after it begins to wait, and a sleep ends early only when stopped.
TEST(StopSignal, EveryWaiterWakesWhenItIsStopped) {
  const StopSignal never;
  EXPECT_TRUE(never.sleep_for(std::chrono::milliseconds(1)));
  constexpr int kRounds = 200, kWaiters = 8;
  std::atomic<int> woke{0};
  for (int round = 0; round < kRounds; ++round) {
    WindowVisibility hidden(false);
    std::vector<std::unique_ptr<test::StoppingThread>> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.push_back(std::make_unique<test::StoppingThread>([&, i](const StopSignal& stop) {
        const bool stopped = i % 2 ? !hidden.wait_until_shown(stop) : !stop.sleep_for(std::chrono::hours(1));
        if (stopped) ++woke;
      }));
    if (round % 2) std::this_thread::yield();
    for (auto& w : waiters) w->request_stop();
    ASSERT_TRUE(test::wait_until([&] { return woke.load() == (round + 1) * kWaiters; },
                                 std::chrono::seconds(30)))
        << "round " << round << ": " << woke.load() - round * kWaiters << " of " << kWaiters << " woke";
    waiters.clear();
  }
}

}  // namespace
}  // namespace corvane
