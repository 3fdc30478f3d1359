/*
 * Drives whole launch and restart runs against a temporary installation and checks the status
 * lines, final fields and window commands they leave. A test places a scripted helper, a fake
 * client or neither, starts the run, and then reads the recorder for what was shown on the way and
 * the shared status for how it ended. The network addresses lead to a port where nothing listens,
 * so a step that needs the network fails unless the test puts up its own server. Together the
 * cases fix which failures end a run, which lead on to the backup, and which are passed over
 * because a client is already there.
 */
#include "launch/launch_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "launch/client_process.h"
#include "support/test_support.h"
#include "support/web_server.h"
#include "update/launch_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingUi;
using test::TempDir;
using test::write_file;

constexpr const char* kRunningLine =
    "Corvane is running | Click 'Restart & Update' to close the running instance, check for "
    "updates, and relaunch.";

// An installation directory, a key store in a temporary configuration home that says the
// runtime is installed, and update servers that do not answer.
class Pipeline : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the environment variables have been restored.
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").string()};
  fs::path install = root / "install";
  LaunchEndpoints endpoints;
  // Must stay above recorder, which is constructed from it. The run writes to this same object,
  // and end() reads it afterwards.
  StatusHandle status = std::make_shared<LaunchStatus>();
  RecordingUi recorder{status};

  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(root / "tmp");
    seed_runtime(true);
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
    endpoints.manifest_url = nowhere + "/download/updates/manifest.json";
    endpoints.dotnet = {nowhere + "/download/netfx11sp1.msi", std::string(64, '0')};
    // Without embedded helper files a run has no helper unless the test places one, which lets a
    // test choose the path that skips the helper.
    endpoints.helper_files = {};
  }

  // Writes the whole key store file, so a second call replaces the first. With false the file
  // holds its header and no key, and the runtime counts as not installed.
  void seed_runtime(bool installed) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (installed)
      text +=
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
          "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n";
    write_file(root / "config" / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg", text);
  }

  // Returns when the run is over, so a test can check its results straight after the call without
  // polling.
  void run(std::vector<std::string> client_args = {}) {
    run_launch_pipeline(status, install, std::move(client_args), recorder.ui(), endpoints);
  }

  // Copies the fields while the lock is held; the caller then works on a snapshot that later
  // changes to the status do not touch.
  LaunchStatusFields end() {
    StatusLock lock(*status);
    return *lock;
  }

  // Looks through the recorded snapshots, not just the last one, so a failure that was shown
  // briefly and then replaced is still caught. end() alone would miss it.
  bool ever_failed() {
    auto shots = recorder.shots();
    return std::any_of(shots.begin(), shots.end(),
                       [](const auto& s) { return s.phase == LaunchPhase::Failed; });
  }

  // Keeps the order of sending and any repeats, so a comparison with a one-element list also
  // proves that the title was sent once.
  std::vector<std::string> titles_sent() {
    std::vector<std::string> titles;
    for (const auto& c : recorder.commands())
      if (c.kind == WindowCommand::Kind::Title) titles.push_back(c.text);
    return titles;
  }
};

TEST_F(Pipeline, HelperAndClientRunShowsEveryStatusLineInOrder) {
  // The script covers the three kinds of helper line that matter to a successful run.
  // "CORVANE_PROGRESS:1/2" turns into the title "Updating Corvane (1 of 2)..." with an empty
  // detail, while the CORVANE_COUNT line adds no status line of its own.
  test::place_helper(install,
                     "out CORVANE_STATUS:Checking files\n"
                     "out CORVANE_PROGRESS:1/2\n"
                     "out CORVANE_PROGRESS:2/2\n"
                     "out CORVANE_COUNT:2\n");
  test::place_client(install);
  run({"--out=CORVANE_STATUS:Loading mail", "--out=CORVANE_READY"});

  // Comparing the full list makes a missing, repeated or misplaced line fail, not just a wrong
  // text.
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "Checking prerequisites... | Verifying .NET Framework...",
                                  "Checking for updates... | Connecting to AutoUpdate.rem...",
                                  "Updating Corvane... | Checking files",
                                  "Updating Corvane (1 of 2)... | ",
                                  "Updating Corvane (2 of 2)... | ",
                                  "Starting Corvane... | Launching desktop client...",
                                  "Starting Corvane... | Loading mail",
                                  "Starting Corvane... | Opening Corvane window...",
                                  kRunningLine,
                              }));
  auto f = end();
  EXPECT_EQ(f.phase, LaunchPhase::ClientRunning);
  EXPECT_TRUE(f.hide_requested);
  EXPECT_EQ(f.progress, 1.0f);
  EXPECT_EQ(titles_sent(), std::vector<std::string>{"Corvane"});
  EXPECT_FALSE(ever_failed());
}

TEST_F(Pipeline, UnwritableDirectoryUsesOnlyTheElevatedHelper) {
  test::ScopedEnv path{"PATH", std::string(CORVANE_FAKE_BIN) + ":" + std::getenv("PATH")};
  test::ScopedEnv log{"CORVANE_FAKE_PKEXEC_LOG", (root / "pkexec.log").string()};
  // Opening a directory for writing fails whoever we are.
  fs::create_directory(install / ".corvane_write_test");
  // The helper does print a status, but the client's starting line must follow the elevation line
  // directly (lines[3] after lines[2]), which shows that this output is not passed on.
  test::place_helper(install,
                     "out CORVANE_STATUS:not shown in an elevated run\nout CORVANE_COUNT:1\n");
  test::place_client(install);
  run();

  auto lines = recorder.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Checking for updates... | Connecting to AutoUpdate.rem...");
  EXPECT_EQ(lines[2],
            "Requesting elevation... | Administrator permission required to update files (UAC "
            "prompt)...");
  EXPECT_EQ(lines[3], "Starting Corvane... | Launching desktop client...");
  EXPECT_EQ(lines.back(), kRunningLine);
  // The logged command line carries the helper's output-file option, so the elevated program
  // really was the helper.
  EXPECT_EQ(test::read_file(root / "pkexec.log").find("-outfile") != std::string::npos, true);
  // Administrator rights are asked for once; a second prompt in the same run would make the count
  // 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[2]), 1);
}

// When both update ways fail, the first failure is the one reported, and client_present tells
// whether an installed client could be started anyway. Either of the two executable names counts
// as a client.
TEST_F(Pipeline, HelperAndBackupFailingReportTheHelpersMessage) {
  struct Case {
    const char* client;  // the client executable present, or none
    bool client_present;
  };
  for (const Case c :
       {Case{"Corvane.exe", true}, Case{"CorvaneClient.exe", true}, Case{nullptr, false}}) {
    // Each case needs its own directory and status, since files and fields left by the previous
    // case would decide the next one. The fixture's recorder is tied to the old status, hence the
    // local recorder and the direct call instead of run(); end() works because status itself is
    // replaced.
    TempDir dir;
    install = dir.path();
    status = std::make_shared<LaunchStatus>();
    RecordingUi local{status};
    test::place_helper(install, "out CORVANE_STATUS:trying\nexit 5\n");
    if (c.client) test::place_client(install, c.client);
    run_launch_pipeline(status, install, {}, local.ui(), endpoints);

    auto f = end();
    EXPECT_EQ(f.phase, LaunchPhase::Failed);
    // Exit code 5 from the script shows up here although the backup failed later; the backup's
    // message must not overwrite it.
    EXPECT_EQ(f.failure, "Updater exited with status exit code: 5");
    EXPECT_EQ(f.client_present, c.client_present) << (c.client ? c.client : "none");
    auto lines = local.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Primary updater unavailable | Trying HTTPS backup update server..."),
              lines.end());
  }
}

TEST_F(Pipeline, HelperFailureWithWorkingBackupStartsTheClient) {
  TempDir served;
  test::TestWebServer server({served.path(), true, {}});
  // The test server's certificate is signed by the test's own authority, so the HTTPS download
  // fails unless that authority is trusted for this run.
  test::ScopedEnv trust{"SSL_CERT_FILE", test::TestCa::shared().ca_file().string()};
  // An empty file list is a complete, successful update with nothing to fetch, which keeps the
  // test about the switch to the backup and not about downloading.
  write_file(served / "download" / "updates" / "manifest.json",
             R"({"version": "1", "base_url": ")" + server.url("/files") + R"(", "files": []})");
  endpoints.manifest_url = server.url("/download/updates/manifest.json");
  // Here the helper reports its failure by an error line, where the test above uses an exit code;
  // both must lead to the backup.
  test::place_helper(install, "out CORVANE_ERROR:Service unreachable\n");
  test::place_client(install);
  run();

  auto lines = recorder.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Primary updater unavailable | Trying HTTPS backup update server..."),
            lines.end());
  EXPECT_EQ(lines.back(), kRunningLine);
  EXPECT_FALSE(ever_failed());
}

// With no helper the run goes straight to the HTTPS manifest, so neither the AutoUpdate.rem line
// nor the "Primary updater unavailable" line appears. With no client either, there is nothing to
// start and the failure ends the run.
TEST_F(Pipeline, WithoutHelperOrClientAnUnreachableBackupFails) {
  run();
  auto f = end();
  EXPECT_EQ(f.phase, LaunchPhase::Failed);
  // The backup's own message (its wording is the backup's; the time it names varies).
  EXPECT_TRUE(f.failure.starts_with("Backup HTTPS update unavailable: ")) << f.failure;
  EXPECT_FALSE(f.client_present);  // no "Skip & Launch"
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "Checking prerequisites... | Verifying .NET Framework...",
                                  "Checking for updates... | Checking HTTPS update manifest...",
                              }));
  EXPECT_TRUE(titles_sent().empty());
}

// The same unreachable backup as in the test above, but an installed client makes the failure
// harmless: the run goes on to start it and does not pass through Failed.
TEST_F(Pipeline, WithoutHelperAnUnreachableBackupStillStartsTheClient) {
  test::place_client(install);
  run();
  EXPECT_EQ(end().phase, LaunchPhase::ClientRunning);
  EXPECT_FALSE(ever_failed());
  auto lines = recorder.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Checking for updates... | Checking HTTPS update manifest...");
  EXPECT_EQ(lines[2], "Starting Corvane... | Launching desktop client...");
}

TEST_F(Pipeline, MissingRuntimeFailsWithoutSkipAndLaunch) {
  // Replaces the key store written by SetUp. The run then tries to fetch the runtime installer
  // from the dead address, and that download is what fails.
  seed_runtime(false);
  test::place_client(install);
  test::place_helper(install, "exit 0\n");
  run();
  auto f = end();
  EXPECT_EQ(f.phase, LaunchPhase::Failed);
  EXPECT_TRUE(f.failure.starts_with("Failed to download .NET Framework installer: ")) << f.failure;
  // The client file is on disk, yet the flag stays false: it offers a start without the update,
  // which is no help while the runtime is missing.
  EXPECT_FALSE(f.client_present);
  EXPECT_FALSE(fs::exists(install / "CorvaneUpdater.exe.args"));  // no update step ran
}

TEST_F(Pipeline, RestartClosesTheClientAndRunsAgain) {
  test::place_client(install);
  ChildOptions options;
  options.program = install / "CorvaneClient.exe";
  // The fake client announces itself with "up" and then stays, so that the restart has a running
  // process to close.
  options.arguments = {"--term=0", "--out=up", "--stay=60000"};
  options.capture_stdout = true;
  auto old_client = start_child(options);
  ASSERT_TRUE(old_client) << old_client.error().message;
  std::string line;
  // Waits for the client's first line. Without it the restart could begin before the client is up
  // and find nothing to close.
  ASSERT_TRUE(old_client->read_line(line));
  {
    // Sets the state a restart begins from. The inner block releases the lock before the restart
    // works on the same status.
    StatusLock lock(*status);
    lock->phase = LaunchPhase::ClientRunning;
    lock->updates_available = 3;
  }
  run_restart_and_update(status, install, {}, recorder.ui(), endpoints);

  // The exit code matches --term=0, so the client ended through its own handling of the polite
  // request and was not killed.
  EXPECT_EQ(old_client->wait(), 0u);
  auto lines = recorder.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Restarting Corvane... | Closing running Corvane client...");
  EXPECT_EQ(lines[1], "Checking prerequisites... | Verifying .NET Framework...");
  EXPECT_EQ(lines.back(), kRunningLine);
  // A restart that gets through clears the 3 set above; the next test shows the count kept when
  // closing fails.
  EXPECT_EQ(end().updates_available, 0u);
}

TEST_F(Pipeline, RestartWhoseCloseFailsKeepsTheCountAndOffersNoSkip) {
  test::ScopedEnv path{"PATH", std::string(CORVANE_FAKE_BIN) + ":" + std::getenv("PATH")};
  test::ScopedEnv log{"CORVANE_FAKE_PKEXEC_LOG", (root / "pkexec.log").string()};
  test::place_client(install);
  test::place_helper(install, "exit 0\n");
  {
    StatusLock lock(*status);
    lock->phase = LaunchPhase::ClientRunning;
    lock->updates_available = 3;
  }
  {
    // Takes the place of a client that comes back whenever it is ended. The block ends its life
    // before the results are checked, so it does not run on into the checks or the clean-up.
    test::RespawningClient stubborn(install / "CorvaneClient.exe");
    // The restart must find a running client, otherwise it would have nothing to close and would
    // succeed.
    ASSERT_TRUE(test::wait_until([&] { return is_client_running(install); }));
    run_restart_and_update(status, install, {}, recorder.ui(), endpoints);
  }
  auto f = end();
  EXPECT_EQ(f.phase, LaunchPhase::Failed);
  EXPECT_EQ(f.failure, "Unable to close running Corvane process in " + install.string() +
                           ". Please close Corvane manually and click Retry.");
  EXPECT_FALSE(f.client_present);
  // No update took place, so the number of waiting updates must survive the failed restart.
  EXPECT_EQ(f.updates_available, 3u);
  EXPECT_EQ(recorder.lines(),
            std::vector<std::string>{"Restarting Corvane... | Closing running Corvane client..."});
  // The last pass asked for administrator rights to end it.
  EXPECT_NE(read_file(root / "pkexec.log").find("kill -KILL "), std::string::npos);
  EXPECT_FALSE(fs::exists(install / "CorvaneUpdater.exe.args"));  // no launch run followed
}

TEST_F(Pipeline, LeftoversAreDeletedAtTheStartOfARun) {
  // The names probe the edges of the rule: letter case does not matter (Client.OLD goes), ".older"
  // is a different extension, and a file named just ".old" has none, as std::filesystem takes the
  // whole name for the stem.
  write_file(install / "CorvaneUpdater.exe.old", "helper leftover");
  write_file(install / "Client.OLD", "client leftover");
  write_file(install / "keep.older", "not a leftover");
  write_file(install / ".old", "no extension");
  fs::create_directories(install / "dir.old");
  write_file(root / "elsewhere.old", "outside");
  // A link is neither deleted nor followed, so a file outside the install directory cannot be lost
  // through it.
  fs::create_symlink(root / "elsewhere.old", install / "link.old");
  // This run has no helper, client or working backup and so ends in failure; the leftovers are
  // gone all the same because clearing them comes first.
  run();
  EXPECT_FALSE(fs::exists(install / "CorvaneUpdater.exe.old"));
  EXPECT_FALSE(fs::exists(install / "Client.OLD"));
  EXPECT_TRUE(fs::exists(install / "keep.older"));
  EXPECT_TRUE(fs::exists(install / ".old"));
  EXPECT_TRUE(fs::is_directory(install / "dir.old"));
  EXPECT_TRUE(fs::is_symlink(install / "link.old"));
  EXPECT_TRUE(fs::exists(root / "elsewhere.old"));
}

}  // namespace
}  // namespace corvane
