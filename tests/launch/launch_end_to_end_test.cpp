// A launch run as a user gets it: the real helper carried by the launcher, the reference
// update service on 127.0.0.1, a configuration written by the launcher's own writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "install/client_config.h"
#include "launch/client_process.h"
#include "launch/launch_pipeline.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "update/helper_files.h"
#include "update/launch_test_support.h"
#include "update/manifest_trust.h"

#ifdef CORVANE_SERVICE_EXE

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingUi;
using test::TempDir;
using test::write_file;

// Owns one running update service for the length of a test: the constructor returns once the
// service has told its port, and the destructor ends it.
class Service {
 public:
  explicit Service(const fs::path& root) {
    ChildOptions options;
    options.program = CORVANE_SERVICE_EXE;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // number chosen is learned from the child's output, which is why stdout is captured.
    options.arguments = {"--root", root.string(), "--port", "0", "--token", "vexa"};
    options.capture_stdout = true;
    auto child = start_child(options);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    std::string line;
    while (port_ == 0 && child_->read_line(line))
      if (line.starts_with("listening tcp ")) port_ = std::stoi(line.substr(line.rfind(':') + 1));
    if (port_ == 0) throw std::runtime_error("the update service did not start");
  }
  ~Service() {
    // Waiting after the request means the process is gone before the test's TempDir, declared
    // earlier and so destroyed later, removes the files being served.
    end_process(child_->pid(), EndMode::Polite);
    (void)child_->wait();
  }
  int port() const { return port_; }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

// The key store in the configuration home says the client's runtime is installed.
void say_runtime_installed(const fs::path& config_home) {
  write_file(config_home / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
             "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n");
}

// The service offers a file only when its copy is newer, and files written one after another
// can carry the same time (the system stamps them from a coarse clock): the installation's
// files are set an hour back, so the served ones are newer whatever the machine's speed.
void make_installation_older(const fs::path& install) {
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(install))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), hour_ago);
}

TEST(LaunchEndToEnd, FreshInstallationIsUpdatedFromTheServiceAndStarted) {
  ASSERT_FALSE(embedded_helper_files().empty());
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  say_runtime_installed(root / "config");
  // The service offers the client program and a data file.
  test::place_client(root / "served");
  write_file(root / "served" / "words.dic", "words");
  Service service(root / "served");

  const fs::path install = root / "install";
  ASSERT_TRUE(write_client_config(
      install, "tcp://127.0.0.1:" + std::to_string(service.port()) + "/AutoUpdate.rem", "vexa"));
  // The service deletes what it does not list, but not the backup's memory of the versions
  // it took, which no listing names.
  write_file(install / "stale.dll", "no longer served");
  ASSERT_TRUE(remember_manifest_version(install, "3.0"));
  LaunchEndpoints endpoints = default_launch_endpoints();
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::unused_port());
  endpoints.manifest_url = nowhere + "/download/updates/manifest.json";

  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  run_launch_pipeline(status, install, {"--out=CORVANE_STATUS:Loading mail", "--out=CORVANE_READY"},
                      recorder.ui(), endpoints);

  auto lines = recorder.lines();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  auto helper_line = std::find_if(lines.begin(), lines.end(),
                                  [](const auto& l) { return l.starts_with("Updating Corvane"); });
  ASSERT_NE(at("Checking for updates... | Connecting to AutoUpdate.rem..."), lines.end());
  EXPECT_LT(at("Checking for updates... | Connecting to AutoUpdate.rem..."), helper_line);
  EXPECT_LT(helper_line, at("Starting Corvane... | Loading mail"));
  EXPECT_EQ(at("Primary updater unavailable | Trying HTTPS backup update server..."), lines.end());
  EXPECT_EQ(lines.back(),
            "Corvane is running | Click 'Restart & Update' to close the running instance, check "
            "for updates, and relaunch.");
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"),
            read_file(root / "served" / "CorvaneClient.exe"));
  EXPECT_EQ(read_file(install / "words.dic"), "words");
  EXPECT_FALSE(fs::exists(install / "stale.dll"));
  EXPECT_EQ(accepted_manifest_version(install), "3.0");
  EXPECT_EQ(read_file(install / "CorvaneClient.exe.config"),
            read_file(install / "Corvane.exe.config"));
  auto commands = recorder.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].text, "Corvane (KESTA)");
}

// An installation with the older client, updated by the real helper from the reference service
// to a client that does not start: the launcher must put every file back as it was, start the
// older client, and not fetch the same update again at the next launch (but at the user's
// "Restart & Update"); an update whose client starts leaves nothing kept.
class BrokenUpdate : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(BrokenUpdate, ThePreviousClientComesBackWholeAndTheUpdateWaits) {
  const auto& [new_client, failure] = GetParam();
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  say_runtime_installed(root / "config");
  const fs::path install = root / "install";
  const fs::path served = root / "served";
  test::place_client(install);
  write_file(install / "words.dic", "older words");
  write_file(install / "Übersetzung.dll", "no longer served");  // the service deletes it
  const std::string old_client = read_file(install / "CorvaneClient.exe");
  make_installation_older(install);
  write_file(served / "CorvaneClient.exe", new_client);
  fs::permissions(served / "CorvaneClient.exe", fs::perms::owner_all, fs::perm_options::add);
  write_file(served / "words.dic", "newer words");
  write_file(served / "Новый.dll", "a file the update adds");
  Service service(served);
  ASSERT_TRUE(write_client_config(
      install, "tcp://127.0.0.1:" + std::to_string(service.port()) + "/AutoUpdate.rem", "vexa"));
  LaunchEndpoints endpoints = default_launch_endpoints();
  endpoints.manifest_url = "https://127.0.0.1:" + std::to_string(test::unused_port()) +
                           "/download/updates/manifest.json";
  const std::vector<std::string> args = {"--out=CORVANE_READY"};
  const std::string restored_line =
      "The update could not be started, so the previous version was restored. | " + failure;

  auto expect_as_before = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(read_file(install / "CorvaneClient.exe"), old_client);
    EXPECT_EQ(read_file(install / "words.dic"), "older words");
    EXPECT_EQ(read_file(install / "Übersetzung.dll"), "no longer served");
    EXPECT_FALSE(fs::exists(install / "Новый.dll"));
    EXPECT_FALSE(fs::exists(install / ".previous"));
    EXPECT_FALSE(fs::exists(install / ".previous.discarded"));
  };
  auto run = [&](bool restart) {
    auto status = std::make_shared<LaunchStatus>();
    RecordingUi recorder(status);
    if (restart) {
      run_restart_and_update(status, install, args, recorder.ui(), endpoints);
    } else {
      run_launch_pipeline(status, install, args, recorder.ui(), endpoints);
    }
    StatusLock lock(*status);
    EXPECT_EQ(lock->phase, LaunchPhase::ClientRunning) << lock->failure;
    return recorder.lines();
  };
  auto updated = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& l) { return l.starts_with("Updating Corvane"); });
  };

  auto first = run(false);
  EXPECT_TRUE(updated(first));
  EXPECT_TRUE(first.back().starts_with(restored_line)) << first.back();
  expect_as_before("after the restore");
  EXPECT_TRUE(fs::exists(install / ".corvane_restored"));

  auto second = run(false);
  EXPECT_FALSE(updated(second)) << "the next launch fetched the same update again";
  EXPECT_TRUE(second.back().starts_with("Corvane is running | The last update could not be "
                                        "started and was undone"))
      << second.back();
  expect_as_before("after a launch within the hold");

  auto third = run(true);
  EXPECT_TRUE(updated(third)) << "Restart & Update did not try the update";
  EXPECT_TRUE(third.back().starts_with(restored_line)) << third.back();
  expect_as_before("after Restart & Update");

  // The service now offers a client that starts: the update stays and nothing is kept.
  fs::copy_file(CORVANE_TEST_CLIENT, served / "CorvaneClient.exe",
                fs::copy_options::overwrite_existing);
  auto fourth = run(true);
  EXPECT_TRUE(updated(fourth));
  EXPECT_TRUE(fourth.back().starts_with("Corvane is running | Click 'Restart & Update'"))
      << fourth.back();
  EXPECT_EQ(read_file(install / "words.dic"), "newer words");
  EXPECT_EQ(read_file(install / "Новый.dll"), "a file the update adds");
  EXPECT_FALSE(fs::exists(install / "Übersetzung.dll"));
  EXPECT_FALSE(fs::exists(install / ".previous"));
  EXPECT_FALSE(fs::exists(install / ".previous.discarded"));
}

// Within the hold the service is asked what it offers: the same files as the undone update
// keep the hold; a fixed release is taken at once, without the user's "Restart & Update".
TEST(LaunchEndToEnd, AFixedReleaseOnTheServiceEndsTheHoldAtOnce) {
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  say_runtime_installed(root / "config");
  const fs::path install = root / "Установка 安装";
  const fs::path served = root / "served";
  test::place_client(install);
  const std::string previous = read_file(install / "CorvaneClient.exe");
  make_installation_older(install);
  write_file(served / "CorvaneClient.exe", "#!/bin/sh\nexit 1\n");
  fs::permissions(served / "CorvaneClient.exe", fs::perms::owner_all, fs::perm_options::add);
  Service service(served);
  ASSERT_TRUE(write_client_config(
      install, "tcp://127.0.0.1:" + std::to_string(service.port()) + "/AutoUpdate.rem", "vexa"));
  LaunchEndpoints endpoints = default_launch_endpoints();
  endpoints.manifest_url = "https://127.0.0.1:" + std::to_string(test::unused_port()) +
                           "/download/updates/manifest.json";
  auto run = [&] {
    auto status = std::make_shared<LaunchStatus>();
    RecordingUi recorder(status);
    run_launch_pipeline(status, install, {"--out=CORVANE_READY"}, recorder.ui(),
                        endpoints);
    (void)close_running_client(install);
    return recorder.lines();
  };
  auto updated = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& l) { return l.starts_with("Updating Corvane"); });
  };

  auto restored = run();
  EXPECT_TRUE(updated(restored));
  EXPECT_TRUE(restored.back().starts_with("The update could not be started")) << restored.back();
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"), previous);
  EXPECT_TRUE(fs::exists(install / ".corvane_held_offer"));

  auto held = run();
  EXPECT_FALSE(updated(held));
  EXPECT_TRUE(held.back().starts_with("Corvane is running | The last update could not be started"))
      << held.back();

  // The stand-in with a few bytes more starts; written now, it is newer than the broken one.
  const std::string fixed = previous + "fixed";
  write_file(served / "CorvaneClient.exe", fixed);
  auto again = run();
  EXPECT_TRUE(updated(again)) << "the fixed release waited for the hold";
  EXPECT_TRUE(again.back().starts_with("Corvane is running | Click 'Restart & Update'"))
      << again.back();
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"), fixed);
  EXPECT_FALSE(fs::exists(install / ".corvane_restored"));
  EXPECT_FALSE(fs::exists(install / ".previous"));
}

INSTANTIATE_TEST_SUITE_P(
    Client, BrokenUpdate,
    ::testing::Values(
        // A program that ends at once with a failure.
        std::pair<std::string, std::string>{
            "#!/bin/sh\nexit 1\n", "CorvaneClient.exe exited before it was ready (exit code: 1)."},
        // A file that is no program at all.
        std::pair<std::string, std::string>{"\x7f" "ELF-not-really",
                                            "Failed to start CorvaneClient.exe: "}),
    [](const auto& case_info) { return case_info.index == 0 ? "ExitsAtOnce" : "CannotBeStarted"; });

}  // namespace
}  // namespace corvane

#endif
