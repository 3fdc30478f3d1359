#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/child_modes.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const char* kApp = "KESTA.Corvane.0123456789abcdef";

const test::RegisterChildMode claim_mode("claim", [](const std::vector<std::string>& args) {
  auto lock = claim_single_instance(args.at(0));
  std::printf("%s\n", lock ? "first" : "second");
  return 0;
});

const test::RegisterChildMode signal_mode("signal", [](const std::vector<std::string>& args) {
  return signal_activation_event(args.at(0)) ? 0 : 1;
});

// Signals the given number of times and reports how many got through.
int signal_many(const std::vector<std::string>& args) {
  int ok = 0, failed = 0;
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    if (signal_activation_event(args.at(0)))
      ++ok;
    else
      ++failed;
  }
  std::printf("ok=%d failed=%d\n", ok, failed);
  return 0;
}
const test::RegisterChildMode signal_many_mode("signal-many", signal_many);

test::RunOutput run_child(const std::string& mode, const std::string& app_id) {
  return test::run_program({test::self_executable().string(), mode, app_id},
                           {"CORVANE_PLATFORM_CHILD=1"});
}

struct RuntimeDir {
  TempDir tmp;
  fs::path dir = tmp / "run" / "user";
  ScopedEnv xdg{"XDG_RUNTIME_DIR", dir.string()};
};

TEST(Instance, OneClaimPerAppIdAcrossProcesses) {
  RuntimeDir run;
  {
    auto lock = claim_single_instance(kApp);
    ASSERT_TRUE(lock);
    struct stat st {};
    ASSERT_EQ(::stat(run.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(run_child("claim", kApp).out, "second\n");
    EXPECT_EQ(run_child("claim", "KESTA.Corvane.fedcba9876543210").out, "first\n");
  }
  EXPECT_EQ(run_child("claim", kApp).out, "first\n");
}

TEST(Instance, FallsBackToAPrivateTmpDirectory) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  auto lock = claim_single_instance("KESTA.Corvane.test-fallback-dir");
  ASSERT_TRUE(lock);
  fs::path dir = "/tmp/corvane-" + std::to_string(::getuid());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(Instance, SignalsFromOtherProcessesWakeTheWaiterAndCollapse) {
  RuntimeDir run;
  EXPECT_EQ(run_child("signal", kApp).exit_code, 1);  // nobody listens yet
  auto event = create_activation_event(kApp);
  ASSERT_TRUE(event);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_child("signal", kApp).exit_code, 0);

  // The three queued signals are one activation: nothing is left after its wake-up. A signal
  // is queued once its sender has ended, so what is pending can be asked for at once.
  EXPECT_TRUE(event->wait());
  EXPECT_FALSE(event->take_pending());
  EXPECT_EQ(run_child("signal", kApp).exit_code, 0);
  EXPECT_TRUE(event->take_pending());
  EXPECT_FALSE(event->take_pending());

  std::atomic<int> wakes{0};
  std::thread waiter([&] {
    while (event->wait()) ++wakes;
  });
  EXPECT_EQ(run_child("signal", kApp).exit_code, 0);
  EXPECT_TRUE(test::wait_until([&] { return wakes == 1; }));

  // Ending the channel releases the waiter.
  auto sock = run.dir / (std::string(kApp) + ".Activate.sock");
  EXPECT_TRUE(fs::exists(sock));
  event.reset();
  waiter.join();
  EXPECT_FALSE(fs::exists(sock));
}

// A running instance whose waiter has ended (it is on its way out) takes no more signals;
// a later start must give up on its tries, not hang.
TEST(Instance, SignalsToAnInstanceThatTakesNoneFailInsteadOfHanging) {
  RuntimeDir run;
  auto event = create_activation_event(kApp);
  ASSERT_TRUE(event);
  ChildOptions options;
  options.program = test::self_executable();
  options.arguments = {"signal-many", kApp, "100"};
  options.capture_stdout = true;
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  bool ended = test::wait_until([&] { return child->try_wait().has_value(); });
  if (!ended) end_process(child->pid(), EndMode::Forced);
  ASSERT_TRUE(ended) << "a signal blocked";
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  int ok = -1, failed = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "ok=%d failed=%d", &ok, &failed), 2) << line;
  EXPECT_GT(ok, 0);  // queued until someone waits
  EXPECT_GT(failed, 0);
  // Once the waiter takes them, signals get through again.
  EXPECT_TRUE(event->wait());
  EXPECT_TRUE(signal_activation_event(kApp));
}

TEST(Instance, StaleSocketOfADeadInstanceDoesNotBlockANewOne) {
  RuntimeDir run;
  fs::create_directories(run.dir);
  auto path = run.dir / (std::string(kApp) + ".Activate.sock");
  {
    // What a crashed instance leaves: a socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(signal_activation_event(kApp));

  auto lock = claim_single_instance(kApp);
  ASSERT_TRUE(lock);
  auto event = create_activation_event(kApp);
  ASSERT_TRUE(event);
  EXPECT_EQ(run_child("signal", kApp).exit_code, 0);
  EXPECT_TRUE(event->wait());
}

}  // namespace
}  // namespace corvane
