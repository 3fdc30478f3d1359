#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/app_id.h"
#include "app/launcher_app.h"
#include "app/startup.h"
#include "platform/instance.h"
#include "support/recording_ui.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using Kind = WindowCommand::Kind;
using namespace std::chrono_literals;

TEST(ActivationWaiter, EachSignalBringsTheWindowBackUntilAnExitIsRequested) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", (runtime / "run").string());
  const std::string id = app_user_model_id(runtime / "Corvane");

  auto instance = claim_single_instance(id);
  ASSERT_TRUE(instance);
  auto event = create_activation_event(id);
  ASSERT_TRUE(event);

  test::RecordingUi recorder;
  LaunchStatus status;
  WindowVisibility visible{false};
  auto waiter = std::async(std::launch::async,
                           [&] { run_activation_waiter(*event, status, visible, recorder.ui()); });

  EXPECT_TRUE(signal_running_instance(id));
  ASSERT_TRUE(test::wait_until([&] {
    StatusLock lock(status);
    return lock->show_requested;
  }));
  EXPECT_TRUE(visible.load());
  EXPECT_THAT(test::kinds(recorder.take_commands()),
              ::testing::ElementsAre(Kind::Visible, Kind::Minimized, Kind::Focus));

  {
    StatusLock lock(status);
    lock->show_requested = false;
    lock->exit_requested = true;
  }
  EXPECT_TRUE(signal_running_instance(id));
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  {
    StatusLock lock(status);
    EXPECT_FALSE(lock->show_requested);
  }

  // A poisoned record cannot say whether an exit was asked for: the waiter goes on and the
  // window still comes to the front. (The waiter then waits on; like every worker it ends
  // with the process.)
  const std::string other_id = app_user_model_id(runtime / "Other");
  auto other_instance = claim_single_instance(other_id);
  auto other_event = create_activation_event(other_id);
  ASSERT_TRUE(other_instance && other_event);
  auto poisoned = std::make_shared<LaunchStatus>();
  try {
    StatusLock lock(*poisoned);
    lock->exit_requested = true;
    throw std::runtime_error("holder died");
  } catch (const std::runtime_error&) {
  }
  test::RecordingUi other_recorder;
  auto other_visible = std::make_shared<WindowVisibility>(false);
  start_activation_waiter(std::move(*other_event), poisoned, other_visible, other_recorder.ui());
  EXPECT_TRUE(signal_running_instance(other_id));
  ASSERT_TRUE(test::wait_until([&] { return other_visible->load(); }));
  EXPECT_TRUE(test::wait_until([&] { return other_recorder.repaints() == 1; }));
  EXPECT_THAT(test::kinds(other_recorder.take_commands()),
              ::testing::ElementsAre(Kind::Visible, Kind::Minimized, Kind::Focus));
}

TEST(SecondInstance, GivesUpQuietlyWhenNobodyListens) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  // Ten tries 50 ms apart give a first launcher that is still starting about half a second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal_running_instance(app_user_model_id(runtime / "nobody")));
  // Ten tries have nine pauses between them, hence at least 450 ms. There is no upper bound, which
  // a busy machine could miss.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9 * 50ms);
}

}  // namespace
}  // namespace corvane
