#include "launch/launch_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "launch/client_process.h"
#include "support/manifest_key.h"
#include "support/test_support.h"
#include "support/web_server.h"
#include "update/launch_test_support.h"
#include "update/manifest_trust.h"
#include "update/sha256.h"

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
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  // Made in the real temporary directory, as it outlives this test's.
  const test::TestCa& ca = test::TestCa::shared();
  test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").string()};
  fs::path install = root / "install";
  LaunchEndpoints endpoints;
  StatusHandle status = std::make_shared<LaunchStatus>();
  RecordingUi recorder{status};

  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(root / "tmp");
    seed_runtime(true);
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::unused_port());
    endpoints.manifest_url = nowhere + "/download/updates/manifest.json";
    endpoints.dotnet = {nowhere + "/download/netfx11sp1.msi", std::string(64, '0')};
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

// A manifest turned down for what it is, not for a server out of reach, is never passed over
// in silence: after the helper's message when there is a helper, and on the error screen
// (with "Skip & Launch") when a client could otherwise have been started without it.
TEST_F(Pipeline, ARefusedManifestIsNamedOnTheErrorScreen) {
  TempDir served;
  test::TestWebServer server({served.path(), true, {}});
  test::ScopedEnv trust{"SSL_CERT_FILE", test::TestCa::shared().ca_file().string()};
  const test::TestKey key;
  endpoints.manifest_url = server.url("/download/updates/manifest.json");
  endpoints.manifest_public_keys = {key.public_hex};
  const fs::path manifest = served / "download" / "updates" / "manifest.json";
  // The newer client: the stand-in with a few bytes more, which still runs.
  const std::string newer = read_file(CORVANE_TEST_CLIENT) + "newer";
  write_file(served / "files" / "CorvaneClient.exe", newer);
  struct Publish {
    std::string version = "3.0";
    std::string expires = "2999-01-01T00:00:00Z";
    std::string digest = {};  // default: the newer client's
    bool sign = true;
  };
  const auto publish = [&](const Publish& m) {
    const std::string text = R"({"version":")" + m.version + R"(","expires":")" + m.expires +
                             R"(","base_url":")" + server.url("/files") +
                             R"(","files":[{"path":"CorvaneClient.exe","sha256":")" +
                             (m.digest.empty() ? sha256_hex(newer) : m.digest) + R"(","size":1}]})";
    write_file(manifest, text);
    fs::remove(served / "download" / "updates" / "manifest.json.sig");
    if (m.sign) write_file(served / "download" / "updates" / "manifest.json.sig", key.sign(text));
  };
  struct Case {
    std::string name;
    Publish manifest;
    std::string refusal;
  };
  const Case cases[] = {
      {"no signature",
       {.sign = false},
       "The update manifest's signature is missing or invalid, so no file was downloaded."},
      {"expired",
       {.expires = "2020-01-01T00:00:00+00:00"},
       "The update manifest has expired, so no file was downloaded."},
      {"older",
       {.version = "2.0"},
       "The update manifest is older than the installed one, so no file was downloaded."},
      {"digest mismatch",
       {.digest = sha256_hex("another client")},
       "Checksum mismatch for CorvaneClient.exe"},
  };
  for (const bool helper : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (helper ? ", helper fails" : ", no helper"));
      TempDir dir;
      install = dir.path();
      status = std::make_shared<LaunchStatus>();
      RecordingUi local{status};
      ASSERT_TRUE(remember_manifest_version(install, "3.0"));
      if (helper) test::place_helper(install, "out CORVANE_ERROR:Service unreachable\n");
      test::place_client(install);
      const std::string before = read_file(install / "CorvaneClient.exe");
      publish(c.manifest);
      run_launch_pipeline(status, install, {}, local.ui(), endpoints);

      auto f = end();
      EXPECT_EQ(f.phase, LaunchPhase::Failed);
      EXPECT_TRUE(f.client_present) << "Skip & Launch is offered";
      const std::string helper_message = "Service unreachable";
      EXPECT_EQ(f.failure, helper ? helper_message + "\n" + c.refusal : c.refusal);
      EXPECT_EQ(read_file(install / "CorvaneClient.exe"), before);
      EXPECT_FALSE(is_client_running(install));
    }
  }
  // The same server with a manifest it may give brings the newer client, and is remembered.
  publish({.version = "3.1"});
  test::place_client(install);
  run_launch_pipeline(status, install, {"--out=CORVANE_READY"}, recorder.ui(), endpoints);
  EXPECT_EQ(end().phase, LaunchPhase::ClientRunning);
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"), newer);
  EXPECT_EQ(accepted_manifest_version(install), "3.1");
  (void)close_running_client(install);
}

// Through the HTTPS backup: a client that does not start is undone and held back from while
// the manifest offers it, and a manifest that offers another client is taken at once.
TEST_F(Pipeline, AManifestOfferingOtherFilesEndsTheHoldAtOnce) {
  TempDir served;
  test::TestWebServer server({served.path(), true, {}});
  test::ScopedEnv trust{"SSL_CERT_FILE", test::TestCa::shared().ca_file().string()};
  endpoints.manifest_url = server.url("/download/updates/manifest.json");
  const auto publish = [&](const std::string& name, const std::string& client) {
    write_file(served / "files" / name, client);
    write_file(served / "download" / "updates" / "manifest.json",
               R"({"version":"2.0","base_url":")" + server.url("/files/" + name.substr(0, 3)) +
                   R"(","files":[{"path":")" + name.substr(4) + R"(","sha256":")" +
                   sha256_hex(client) + R"(","size":1}]})");
    fs::create_directories(served / "files" / name.substr(0, 3));
    fs::rename(served / "files" / name, served / "files" / name.substr(0, 3) / name.substr(4));
  };
  test::place_client(install);
  const std::string previous = read_file(install / "CorvaneClient.exe");
  publish("bad/CorvaneClient.exe", "#!/bin/sh\nexit 1\n");
  const std::vector<std::string> args = {"--out=CORVANE_READY"};
  const auto launch = [&] {
    status = std::make_shared<LaunchStatus>();
    RecordingUi local{status};
    run_launch_pipeline(status, install, args, local.ui(), endpoints);
    (void)close_running_client(install);
    return local.lines();
  };
  const auto downloaded = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& l) { return l.starts_with("Downloading updates"); });
  };

  auto restored = launch();
  EXPECT_TRUE(downloaded(restored));
  EXPECT_TRUE(restored.back().starts_with("The update could not be started")) << restored.back();
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"), previous);
  EXPECT_TRUE(fs::exists(install / ".corvane_held_offer"));

  auto held = launch();
  EXPECT_FALSE(downloaded(held));
  EXPECT_TRUE(held.back().starts_with("Corvane is running | The last update could not be started"))
      << held.back();

  // A fixed release: the stand-in with a few bytes more, which starts.
  const std::string fixed = previous + "fixed";
  publish("fix/CorvaneClient.exe", fixed);
  auto updated = launch();
  EXPECT_TRUE(downloaded(updated));
  EXPECT_EQ(updated.back(), kRunningLine);
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"), fixed);
  EXPECT_FALSE(fs::exists(install / ".corvane_restored"));
  EXPECT_FALSE(fs::exists(install / ".corvane_held_offer"));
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
