/*
 * Runs the launcher's client handling against real child processes in temporary directories:
 * starting a client, following its start-up output, finding it by directory, closing it and
 * polling for it. The arguments passed to the test client script its behaviour, such as the lines
 * it prints, its exit code or its answer to SIGTERM. Launch tests go through launch(), which
 * returns the recorded UI output and the final status; process tests use the RunningClients
 * fixture, which starts clients itself and ends them in TearDown. Status fields are shared with
 * the code under test, so they are read and set under a StatusLock.
 */
#include "launch/client_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "platform/system.h"
#include "support/test_support.h"
#include "update/launch_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::RecordingUi;
using test::TempDir;
using test::write_file;

// Compared verbatim by the launch tests and the poll table, so a change of this wording in the
// launcher has to be repeated here.
constexpr const char* kRunningDetail =
    "Click 'Restart & Update' to close the running instance, check for updates, and relaunch.";

// In the second row the outer whitespace goes first, then the trailing backslash, then the ASCII
// letters are lowered. A lone backslash ends up empty because trailing separators are stripped
// without an exception for a root. The result is a string for comparison, not a path to open.
TEST(ClientProcess, NormalizeDirIsTheWindowsComparisonForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Corvane)", R"(c:\corvane)"},
      {" \tC:\\Corvane\\ \n", R"(c:\corvane)"},
      {R"(\\?\C:\Corvane)", R"(c:\corvane)"},
      {"C:/Corvane/Sub/", R"(c:\corvane\sub)"},
      {R"(C:\CORVANE\\\)", R"(c:\corvane)"},
      {"\\\\?\\C:/x/", R"(c:\x)"},
      {"//?/C:/x", R"(\\?\c:\x)"},  // only the backslash form is the long-path prefix
      {R"(\\Server\Share\)", R"(\\server\share)"},
      {"C:\\\xc3\x9c"
       "BER\\\xc3\x84",
       "c:\\\xc3\x9c"
       "ber\\\xc3\x84"},  // ASCII letters only
      {"\\", ""},
  };
  for (const auto& [dir, expected] : cases) EXPECT_EQ(normalize_dir(dir), expected) << dir;
  // Prefix, slash direction, letter case and trailing separator differ all at once here, and both
  // spellings must still meet in one form.
  EXPECT_EQ(normalize_dir(R"(\\?\C:\Program Files\Corvane\)"),
            normalize_dir("c:/program files/CORVANE"));
}

// Unlike normalize_dir, the key resolves symlinks, dot segments and a trailing separator but keeps
// letter case. On a case-sensitive file system "Inst" and "inst" are different installations, so
// folding case would mix up their clients.
TEST(ClientProcess, DirectoriesCompareByCanonicalFormExactly) {
  TempDir tmp;
  fs::create_directories(tmp / "Inst" / "sub");
  fs::create_directory_symlink(tmp / "Inst", tmp / "link");
  const std::string key = directory_key(tmp / "Inst");
  EXPECT_EQ(directory_key(tmp / "link"), key);
  EXPECT_EQ(directory_key(tmp / "Inst" / ""), key);
  EXPECT_EQ(directory_key(tmp / "Inst" / "." / "sub" / ".."), key);
  EXPECT_NE(directory_key(tmp / "inst"), key);
  EXPECT_NE(directory_key(tmp / "INST"), key);
}

// Holds copies, so a test can inspect the outcome after the recorder and the status lock are gone.
struct Launch {
  std::vector<std::string> lines;
  std::vector<test::StatusShot> shots;
  LaunchStatusFields end;
};

// The result is read as soon as launch_client returns, so whatever a test expects must have
// happened by then. The returned object is built before the local lock is released, which keeps
// the copy of the status fields consistent.
Launch launch(const fs::path& dir, std::vector<std::string> args) {
  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  launch_client(status, dir, std::move(args), recorder.ui());
  StatusLock lock(*status);
  return {recorder.lines(), recorder.shots(), *lock};
}

TEST(LaunchClient, FollowsTheStartUpLinesUntilReady) {
  TempDir dir;
  test::place_client(dir.path());
  write_file(dir / "Corvane.exe.config", "<configuration>new</configuration>");
  // An outdated copy is already in place, so the check at the end proves that the launch
  // overwrites it and does not merely create a missing one.
  write_file(dir / "CorvaneClient.exe.config", "stale");
  // Markers are matched exactly: the lower-case one and the one with a leading space are ignored.
  // A marker with nothing after the colon still counts and gives an empty detail. A trailing
  // carriage return is dropped while other spaces stay, and nothing after the ready line is shown.
  const std::vector<std::string> args = {
      "--record=" + (dir / "record.txt").string(),
      "--out=CORVANE_STATUS:Loading mail",
      "--out=corvane_status:not a status line",
      "--out= CORVANE_READY",
      "--out=CORVANE_STATUS:",
      "--out=CORVANE_STATUS:  spaced \\r",
      "--out=CORVANE_READY\\r",
      "--out=CORVANE_STATUS:after ready",
  };
  auto run = launch(dir.path(), args);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Starting Corvane... | Launching desktop client...",
                           "Starting Corvane... | Loading mail",
                           "Starting Corvane... | ",
                           "Starting Corvane... |   spaced ",
                           "Starting Corvane... | Opening Corvane window...",
                           std::string("Corvane is running | ") + kRunningDetail,
                       }));
  EXPECT_EQ(run.end.phase, LaunchPhase::ClientRunning);
  EXPECT_EQ(run.end.progress, 1.0f);
  EXPECT_TRUE(run.end.hide_requested);
  // The last shot is left out because it belongs to the running phase. Writing i + 1 < size() also
  // keeps the unsigned arithmetic from wrapping when no shot was recorded.
  for (std::size_t i = 0; i + 1 < run.shots.size(); ++i) {
    EXPECT_EQ(run.shots[i].phase, LaunchPhase::Busy);
    EXPECT_FALSE(run.shots[i].progress.has_value());
  }
  // The client got our arguments first, then the launcher's, in the installation directory,
  // and found the configuration under its own name.
  std::vector<std::string> expected = {fs::canonical(dir.path()).string()};
  expected.insert(expected.end(), args.begin(), args.end());
  expected.push_back("-suppressSplash");
  expected.push_back("-launcherIpc");
  EXPECT_EQ(read_lines(dir / "record.txt"), expected);
  EXPECT_EQ(read_file(dir / "CorvaneClient.exe.config"), "<configuration>new</configuration>");
}

// Losing the output is not a failed launch: unreadable bytes, an exit with code 3 and a client
// that prints nothing all end in the running state. In the first row "b" is never shown, since
// reading stops at the bad bytes before it.
TEST(LaunchClient, StartUpEndsQuietlyAtUnreadableOutputOrExit) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--out=CORVANE_STATUS:a", "--out=\\xff\\xfe", "--out=CORVANE_STATUS:b",
        "--out=CORVANE_READY"},
       {"Starting Corvane... | a"}},
      {{"--out=CORVANE_STATUS:bye", "--exit=3"}, {"Starting Corvane... | bye"}},
      {{}, {}},
  };
  for (const auto& [args, client_lines] : cases) {
    TempDir dir;
    test::place_client(dir.path());
    auto run = launch(dir.path(), args);
    std::vector<std::string> expected = {"Starting Corvane... | Launching desktop client..."};
    expected.insert(expected.end(), client_lines.begin(), client_lines.end());
    expected.push_back("Starting Corvane... | Opening Corvane window...");
    expected.push_back(std::string("Corvane is running | ") + kRunningDetail);
    EXPECT_EQ(run.lines, expected);
    EXPECT_TRUE(run.end.hide_requested);
  }
}

// launch_client reports a running client even though this one exits with code 1; the correction is
// left to the poll.
TEST(LaunchClient, AClientGoneDuringStartUpIsNoticedByTheNextPoll) {
  TempDir dir;
  test::place_client(dir.path());
  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  launch_client(status, dir.path(), {"--out=CORVANE_STATUS:starting", "--exit=1"}, recorder.ui());
  {
    // The inner scope gives the lock back before the poll, which has to change the same status.
    StatusLock lock(*status);
    EXPECT_EQ(lock->phase, LaunchPhase::ClientRunning);
    EXPECT_TRUE(lock->hide_requested);
  }
  // The window is passed as hidden, and the status must be corrected all the same.
  poll_client_running(dir.path(), status, std::make_shared<WindowVisibility>(false),
                      recorder.ui());
  StatusLock lock(*status);
  EXPECT_EQ(lock->phase, LaunchPhase::ClientNotRunning);
  EXPECT_EQ(lock->title, "Corvane is not running");
}

// With only Corvane.exe present the launcher falls back to it, adds no arguments of its own and
// does not follow its output. The status line the client prints must therefore not turn up among
// the recorded lines.
TEST(LaunchClient, OlderClientStartsWithOurArgumentsOnly) {
  TempDir dir;
  test::place_client(dir.path(), "Corvane.exe");
  const std::vector<std::string> args = {"--record=" + (dir / "record.txt").string(),
                                         "--out=CORVANE_STATUS:not read"};
  auto run = launch(dir.path(), args);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Starting Corvane... | Launching desktop client...",
                           "Starting Corvane... | Opening Corvane window...",
                           std::string("Corvane is running | ") + kRunningDetail,
                       }));
  std::vector<std::string> expected = {fs::canonical(dir.path()).string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(read_lines(dir / "record.txt"), expected);
}

TEST(LaunchClient, Failures) {
  struct Case {
    std::string name;
    const char* file;  // a file that is no program, or none
    std::string message;
  };
  TempDir dir;
  // EACCES is what the system reports for a file without execute permission. The expected text
  // names the file that was tried, which tells the fallback to Corvane.exe apart from the first
  // choice.
  const Case cases[] = {
      {"nothing to start", nullptr,
       "CorvaneClient.exe was not found in " + dir.path().string() + "."},
      {"client not startable", "CorvaneClient.exe",
       "Failed to start CorvaneClient.exe: " + system_error_text(EACCES)},
      {"older client not startable", "Corvane.exe",
       "Failed to start Corvane.exe: " + system_error_text(EACCES)},
  };
  for (const Case& c : cases) {
    // The directory is shared by the rows, so files of the previous row must go: a leftover
    // CorvaneClient.exe would be tried before Corvane.exe in the last row. remove_all accepts a
    // path that does not exist.
    fs::remove_all(dir / "CorvaneClient.exe");
    fs::remove_all(dir / "Corvane.exe");
    if (c.file) write_file(dir / c.file, "not a program");
    auto run = launch(dir.path(), {});
    EXPECT_EQ(run.end.phase, LaunchPhase::Failed) << c.name;
    EXPECT_EQ(run.end.failure, c.message) << c.name;
    // This also holds in the rows where the file is there but cannot be started.
    EXPECT_FALSE(run.end.client_present) << c.name;
    EXPECT_FALSE(run.end.hide_requested) << c.name;
  }
}

// Client processes started by the test, ended and reaped at the end.
class RunningClients : public ::testing::Test {
 protected:
  // Destroyed with the fixture object, after TearDown has ended the clients that run from it.
  TempDir tmp;

  // Returns only after the client has printed "up", so a search or a signal that follows meets a
  // started process. The program is placed only if absent, which lets a test prepare its own.
  // Start-up problems are thrown, which fails the test. The reference belongs to the fixture and
  // is valid until the fixture is destroyed.
  ChildProcess& start(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
    auto program = dir / name;
    if (!fs::exists(program)) test::place_client(dir, name);
    args.push_back("--out=up");
    args.push_back("--stay=60000");
    ChildOptions options;
    options.program = program;
    options.arguments = std::move(args);
    options.capture_stdout = true;
    auto child = start_child(options);
    if (!child) throw std::runtime_error(child.error().message);
    std::string line;
    if (!child->read_line(line) || line != "up") throw std::runtime_error("client did not start");
    children_.push_back(std::move(*child));
    return children_.back();
  }

  void TearDown() override {
    for (auto& child : children_) {
      // A client that has already ended, perhaps waited for by the test itself, gets no signal, as
      // its process id may by now belong to another process.
      if (!child.try_wait()) end_process(child.pid(), EndMode::Forced);
      (void)child.wait();
    }
  }

 private:
  std::deque<ChildProcess> children_;  // references stay valid as clients are added
};

// Process ids come in no order a test may rely on, so both sides are sorted before they are
// compared.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RunningClients, FindsOnlyClientsOfTheDirectory) {
  auto a = tmp / "A";
  auto b = tmp / "B";
  auto& client = start(a, "CorvaneClient.exe", {});
  auto& legacy = start(a, "Corvane.exe", {});
  start(a, "Other.exe", {});
  // The program name matches whatever its letter case, while the directory does not: the lookup of
  // "a" below finds nothing although "A" has two clients.
  auto& elsewhere = start(b, "CORVANECLIENT.EXE", {});
  fs::create_directory_symlink(a, tmp / "link");
  fs::create_directories(tmp / "empty");

  const auto expected = sorted({client.pid(), legacy.pid()});
  EXPECT_EQ(sorted(find_client_processes(a)), expected);
  EXPECT_EQ(sorted(find_client_processes(tmp / "link")), expected);
  EXPECT_EQ(sorted(find_client_processes(a / "")), expected);
  EXPECT_TRUE(find_client_processes(tmp / "a").empty());
  EXPECT_EQ(find_client_processes(b), std::vector<std::uint32_t>{elsewhere.pid()});
  EXPECT_TRUE(is_client_running(b));
  EXPECT_FALSE(is_client_running(tmp / "empty"));
}

TEST_F(RunningClients, OwnProcessIsNeverReported) {
  auto a = tmp / "A";
  auto& other = start(a, "CorvaneClient.exe", {});
  // The searching process is itself a CorvaneClient.exe running from the searched directory, so it
  // would match by name and place. The output must list the other client alone.
  auto result = test::run_program({(a / "CorvaneClient.exe").string(), "--find=" + a.string()});
  EXPECT_EQ(result.out, "pids: " + std::to_string(other.pid()) + "\n");
}

TEST_F(RunningClients, PolitePassIsEnoughForAClientThatComplies) {
  auto& client = start(tmp / "A", "CorvaneClient.exe", {"--term=42"});
  auto& elsewhere = start(tmp / "B", "CorvaneClient.exe", {"--term=42"});
  // ASSERT matters here: if closing failed, the wait below would block until the client ends by
  // itself.
  ASSERT_TRUE(close_running_client(tmp / "A"));
  EXPECT_EQ(client.wait(), 42u);  // its own exit on SIGTERM, not a kill
  EXPECT_FALSE(elsewhere.try_wait().has_value());
  EXPECT_TRUE(is_client_running(tmp / "B"));
}

// Both clients share a directory but end differently: the second obeys SIGTERM and exits with its
// own code 7, while the first has to be killed. A death by signal is reported as 128 plus the
// signal number, here 128 + 9 = 137.
TEST_F(RunningClients, ForcedPassEndsAClientThatIgnoresThePoliteOne) {
  auto& client = start(tmp / "A", "CorvaneClient.exe", {"--term=ignore"});
  auto& second = start(tmp / "A", "Corvane.exe", {"--term=7"});
  ASSERT_TRUE(close_running_client(tmp / "A"));
  EXPECT_EQ(client.wait(), 128u + 9u);  // SIGKILL
  EXPECT_EQ(second.wait(), 7u);
  EXPECT_FALSE(is_client_running(tmp / "A"));
  EXPECT_TRUE(close_running_client(tmp / "A"));  // nothing left to close
}

TEST_F(RunningClients, PollFollowsTheClient) {
  auto running_dir = tmp / "running";
  start(running_dir, "CorvaneClient.exe", {});
  auto idle_dir = tmp / "idle";
  fs::create_directories(idle_dir);
  struct Case {
    bool running;
    LaunchPhase phase;
    unsigned updates;
    LaunchPhase expected_phase;
    std::string expected_title;
    std::string expected_detail;
  };
  const std::string not_running_detail = "Click 'Start Corvane' to check for updates and launch.";
  // Only a mismatch between the two client phases and reality changes anything; busy, failed and
  // setup phases are left alone. A count of 3 updates replaces the title when a client is found
  // running, but not when it is found gone.
  const Case cases[] = {
      {true, LaunchPhase::ClientNotRunning, 0, LaunchPhase::ClientRunning, "Corvane is running",
       kRunningDetail},
      {true, LaunchPhase::ClientNotRunning, 3, LaunchPhase::ClientRunning, "3 update(s) available",
       kRunningDetail},
      {false, LaunchPhase::ClientRunning, 3, LaunchPhase::ClientNotRunning,
       "Corvane is not running", not_running_detail},
      {true, LaunchPhase::ClientRunning, 0, LaunchPhase::ClientRunning, "old", "old"},
      {false, LaunchPhase::ClientNotRunning, 0, LaunchPhase::ClientNotRunning, "old", "old"},
      {true, LaunchPhase::Busy, 0, LaunchPhase::Busy, "old", "old"},
      {false, LaunchPhase::Failed, 0, LaunchPhase::Failed, "old", "old"},
      {false, LaunchPhase::NeedsSetup, 0, LaunchPhase::NeedsSetup, "old", "old"},
  };
  for (bool visible : {true, false}) {
    for (const Case& c : cases) {
      auto status = std::make_shared<LaunchStatus>();
      {
        StatusLock lock(*status);
        lock->phase = c.phase;
        // "old" marks text the poll has not touched, and the check for a change below relies on no
        // real title being equal to it.
        lock->title = lock->detail = "old";
        lock->progress = 0.5f;
        lock->updates_available = c.updates;
      }
      RecordingUi recorder(status);
      poll_client_running(c.running ? running_dir : idle_dir, status,
                          std::make_shared<WindowVisibility>(visible), recorder.ui());
      StatusLock lock(*status);
      EXPECT_EQ(lock->phase, c.expected_phase) << c.expected_title;
      EXPECT_EQ(lock->title, c.expected_title);
      EXPECT_EQ(lock->detail, c.expected_detail);
      EXPECT_EQ(lock->progress, 0.5f);
      const bool changed = c.expected_title != "old";
      // A hidden window suppresses the UI update, not the status change: the first row gives one
      // shot when visible and none when hidden, with the same new phase and title both times.
      EXPECT_EQ(recorder.shots().size(), changed && visible ? 1u : 0u) << c.expected_title;
    }
  }
}

TEST(ClientWindow, LaunchRaisesTheClientsMainWindow) {
  // Declared outside the try block so that the display outlives it and stays up until the test
  // ends.
  std::optional<test::Xvfb> display;
  try {
    display.emplace();
  } catch (const std::exception& e) {
    // Without a usable virtual display the test is skipped, not failed. The macro returns from the
    // function it stands in, so it has to be in the test body.
    GTEST_SKIP() << e.what();
  }
  TempDir dir;
  test::place_client(dir.path());
  // A small window first: it is not the main window and must not be taken for it.
  auto run = launch(dir.path(), {"--small-window", "--sleep=300", "--window=Corvane Client",
                                 "--out=CORVANE_READY", "--stay=60000"});
  EXPECT_EQ(run.end.phase, LaunchPhase::ClientRunning);
  auto pids = find_client_processes(dir.path());
  // Must stop the test on failure, because pids[0] is used from here on.
  ASSERT_EQ(pids.size(), 1u);
  auto window = find_client_window(pids[0]);
  ASSERT_TRUE(window.has_value());
  // Asks the X server which window has the focus, so the check does not depend on the launcher's
  // own account of having raised it.
  auto focus = test::run_program({"xdotool", "getwindowfocus"});
  EXPECT_EQ(focus.out, std::to_string(*window) + "\n");
  // Becomes true only if the small window exists, belongs to the same client and is not the one
  // chosen. Without this the test could pass merely because the small window never appeared.
  bool small_seen = false;
  for (const auto& w : list_top_level_windows())
    if (w.pid == pids[0] && w.title == "small") small_seen = (w.id != *window);
  EXPECT_TRUE(small_seen);
  EXPECT_FALSE(find_client_window(current_process_id()).has_value());
  // No fixture cleans up in this test, so the client, told to stay, has to be closed here.
  EXPECT_TRUE(close_running_client(dir.path()));
}

}  // namespace
}  // namespace corvane
