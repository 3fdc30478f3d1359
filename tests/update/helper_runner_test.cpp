/*
 * Runs the update helper as a real child process that follows a script, and compares the outcome,
 * the status at each repaint and the traces left on disk. run_helper places program and script,
 * then hands a fresh status and a recording Ui to the direct or the elevated runner; the direct
 * one takes lines from the helper's output, the elevated one from an output file. The
 * BackgroundCheck tests call the check-only path on a status they have preset. The helper notes
 * its working directory and arguments in CorvaneUpdater.exe.args, which the tests read back.
 * Environment variables and standard descriptors belong to the whole process, so the objects that
 * change them are scoped to one test.
 */
#include "update/helper_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/test_basics.h"
#include "update/launch_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::RecordingUi;
using test::TempDir;

// What one run left behind. lines and shots describe the same repaints: lines as "title | detail"
// text, shots as status values with progress and phase.
struct HelperRun {
  Result<UpdateOutcome> result;
  std::vector<std::string> lines;
  std::vector<test::StatusShot> shots;
};

using HelperRunner = Result<UpdateOutcome> (*)(LaunchStatus&, const fs::path&, const fs::path&,
                                               const Ui&);

// Places the stand-in helper with its script into dir and runs it.
HelperRun run_helper(HelperRunner runner, const fs::path& dir, const std::string& script) {
  auto helper = test::place_helper(dir, script);
  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  auto result = runner(*status, dir, helper, recorder.ui());
  // Status and recorder end with this call, so everything they saw is handed out by value.
  return {result, recorder.lines(), recorder.shots()};
}

HelperRun run_direct(const fs::path& dir, const std::string& script) {
  return run_helper(&run_update_helper, dir, script);
}

// Nine output lines give four repaints. The line without a prefix, the lower-case prefix, the
// malformed 1/2/3 and the counts cause none. The last count wins, 12 over 5. A status line drops
// the earlier progress from the title, and a progress line clears the detail.
TEST(HelperRunner, DirectRunTurnsLinesIntoStatus) {
  TempDir dir;
  auto run = run_direct(dir.path(),
                        "out CORVANE_STATUS:  Connecting to the service \n"
                        "out some other output\n"
                        "out corvane_status:lower case is not a prefix\n"
                        "out CORVANE_PROGRESS: 3 / 10 \n"
                        "out CORVANE_PROGRESS:1/2/3\n"
                        "out CORVANE_STATUS:with CR\\r\n"
                        "out CORVANE_PROGRESS:2.9/4\n"
                        "out CORVANE_COUNT:5\n"
                        "out CORVANE_COUNT: 12 \n");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, UpdateOutcome::updated(12));
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Updating Corvane... |   Connecting to the service ",
                           "Updating Corvane (3 of 10)... | ",
                           "Updating Corvane... | with CR",
                           "Updating Corvane (2 of 4)... | ",
                       }));
  ASSERT_EQ(run.shots.size(), 4u);
  EXPECT_FALSE(run.shots[0].progress.has_value());
  // -1 lies outside the range of a fraction, so a missing progress shows up as a plain mismatch.
  EXPECT_FLOAT_EQ(run.shots[1].progress.value_or(-1), 0.3f);
  EXPECT_FLOAT_EQ(run.shots[3].progress.value_or(-1), 0.725f);
  for (const auto& shot : run.shots) EXPECT_EQ(shot.phase, LaunchPhase::Busy);
  // The helper runs in the installation directory with "-update".
  EXPECT_EQ(read_lines(dir / "CorvaneUpdater.exe.args"),
            (std::vector<std::string>{fs::canonical(dir.path()).string(), "-update"}));
}

TEST(HelperRunner, AHelperLineOfAnyLengthIsShownBounded) {
  TempDir dir;
  auto run = run_direct(dir.path(), "out CORVANE_STATUS:" + std::string(40000, 'w') + "\n" +
                                        "out CORVANE_ERROR:" + std::string(40000, 'e') + "\n");
  // The error line causes no repaint of its own, so the status line accounts for the only shot.
  ASSERT_EQ(run.shots.size(), 1u);
  EXPECT_EQ(run.shots[0].detail.size(), kShownTextMaxBytes);
  EXPECT_TRUE(run.shots[0].detail.starts_with("www"));
  // The error becomes the run's message, bounded where the pipeline stores it.
  ASSERT_FALSE(run.result);
  LaunchStatus status;
  set_failed(status, Ui{}, false, run.result.error());
  // The temporary lock lives until the end of the statement, so the size is read while the status
  // is held.
  EXPECT_EQ(StatusLock(status)->failure.size(), kShownTextMaxBytes);
}

// Shows what wins when signals disagree. An error line beats exit code 0 and an earlier count, and
// a failing exit discards a count of 3. A count of -1 does not parse and resets the 4 before it.
// After invalid UTF-8 nothing more is read: the count of 1 stands, and the later error line goes
// unseen, so the exit code decides.
TEST(HelperRunner, DirectRunOutcomes) {
  struct Case {
    std::string name;
    std::string script;
    Result<UpdateOutcome> expected;
  };
  const Case cases[] = {
      {"no count", "out CORVANE_STATUS:done\n", UpdateOutcome::up_to_date()},
      {"count reset by a negative one", "out CORVANE_COUNT:4\nout CORVANE_COUNT:-1\n",
       UpdateOutcome::up_to_date()},
      {"count zero", "out CORVANE_COUNT:0\n", UpdateOutcome::up_to_date()},
      {"error ends the run though the exit code is 0",
       "out CORVANE_COUNT:3\nout CORVANE_ERROR:  Token rejected \nout CORVANE_STATUS:never\n",
       fail("Token rejected")},
      {"non-zero exit", "out CORVANE_COUNT:3\nexit 3\n",
       fail("Updater exited with status exit code: 3")},
      {"invalid UTF-8 ends reading", "out CORVANE_COUNT:1\nout \\xff\\xfe\nout CORVANE_COUNT:9\n",
       UpdateOutcome::updated(1)},
      {"invalid UTF-8 then a failing exit", "out \\xc3\nout CORVANE_ERROR:unseen\nexit 1\n",
       fail("Updater exited with status exit code: 1")},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps script and argument files of one run out of the next.
    TempDir dir;
    auto run = run_direct(dir.path(), c.script);
    EXPECT_EQ(run.result, c.expected) << c.name;
    // "never" is the status text sent after the error line; seeing it would mean that reading went
    // on past the error.
    for (const auto& line : run.lines) EXPECT_EQ(line.find("never"), std::string::npos) << c.name;
  }
}

// No helper is placed, so starting it fails with ENOENT. The expected text comes from
// system_error_text, which keeps the system's own wording out of the test.
TEST(HelperRunner, StartFailureNamesTheSystemError) {
  TempDir dir;
  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  auto result = run_update_helper(*status, dir.path(), dir / "CorvaneUpdater.exe", recorder.ui());
  EXPECT_EQ(result, fail("Failed to start CorvaneUpdater.exe: " + system_error_text(ENOENT)));
}

// The elevated run goes through pkexec; the stand-in runs the helper as we are.
class ElevatedRun : public ::testing::Test {
 protected:
  // Must stay the first member: tmpdir and log build their values from it, and they are destroyed
  // before it.
  TempDir tmp;
  // The fake directory comes first in the search path, so its pkexec is found ahead of an
  // installed one.
  test::ScopedEnv path{"PATH", std::string(CORVANE_FAKE_BIN) + ":" + std::getenv("PATH")};
  test::ScopedEnv tmpdir{"TMPDIR", (tmp / "t").string()};
  test::ScopedEnv log{"CORVANE_FAKE_PKEXEC_LOG", (tmp / "pkexec.log").string()};

  void SetUp() override { fs::create_directories(tmp / "t"); }

  // Each call reuses the same installation directory; place_helper overwrites the program and
  // script of the call before.
  HelperRun run(const std::string& script) {
    return run_helper(&run_update_helper_elevated, tmp / "install", script);
  }
};

TEST_F(ElevatedRun, ReadsCountAndErrorsFromTheOutputFile) {
  // The elevated run shows no status or progress lines, only the request for permission. An error
  // in the file beats exit code 2, and a count is dropped when the exit fails. With invalid UTF-8
  // at its start, the file yields neither count nor error.
  const std::pair<std::string, Result<UpdateOutcome>> cases[] = {
      {"out CORVANE_STATUS:ignored\nout CORVANE_PROGRESS:1/2\nout CORVANE_COUNT:2\nout "
       "CORVANE_COUNT:7\n",
       UpdateOutcome::updated(7)},
      {"out CORVANE_COUNT:7\nout CORVANE_COUNT:-1\n", UpdateOutcome::up_to_date()},
      {"out CORVANE_COUNT:7\nout CORVANE_ERROR: Service down \n", fail("Service down")},
      {"out CORVANE_ERROR:first\nexit 2\n", fail("first")},
      {"out CORVANE_COUNT:7\nexit 2\n", fail("Elevated updater exited with status exit code: 2")},
      {"out \\xff\nout CORVANE_ERROR:not valid UTF-8, so not read\n", UpdateOutcome::up_to_date()},
  };
  for (const auto& [script, expected] : cases) {
    auto r = run(script);
    EXPECT_EQ(r.result, expected) << script;
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Requesting elevation... | Administrator permission required to update "
                           "files (UAC prompt)..."}));
  }
  // The helper ran through pkexec with "-update -outfile FILE" in the installation directory,
  // and its output file is gone afterwards.
  auto args = read_lines(tmp / "install" / "CorvaneUpdater.exe.args");
  // The working directory and three arguments; the indexes below rely on it.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], fs::canonical(tmp / "install").string());
  EXPECT_EQ(args[1], "-update");
  EXPECT_EQ(args[2], "-outfile");
  EXPECT_EQ(fs::path(args[3]).filename(),
            "corvane_upd_" + std::to_string(current_process_id()) + ".log");
  EXPECT_TRUE(fs::path(args[3]).string().starts_with((tmp / "t").string()));
  EXPECT_FALSE(fs::exists(args[3]));
  EXPECT_TRUE(fs::is_empty(tmp / "t"));
  // One log line for each of the six cases above.
  EXPECT_EQ(read_lines(tmp / "pkexec.log").size(), 6u);
}

// The inner PATH names a directory that is never created, so no pkexec can be found. It is undone
// before the fixture's own PATH value.
TEST_F(ElevatedRun, StartFailureIsReported) {
  test::ScopedEnv no_pkexec{"PATH", (tmp / "empty").string()};
  auto r = run("out CORVANE_COUNT:1\n");
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with("Failed to request elevation: ")) << r.result.error();
}

// Presets the status to known texts and a known count before each check, so a test can tell a
// changed field from one left alone.
class BackgroundCheck : public ::testing::Test {
 protected:
  TempDir dir;
  StatusHandle status = std::make_shared<LaunchStatus>();
  VisibleFlag visible = std::make_shared<WindowVisibility>(true);

  // A client is there, so the embedded helper does not replace the stand-in (which
  // carries a higher version).
  void SetUp() override { test::write_file(dir / "CorvaneClient.exe", "client"); }

  void check(const std::string& script, LaunchPhase phase, unsigned before = 0) {
    test::place_helper(dir.path(), script);
    {
      // The lock ends with this block, before the check works on the same status.
      StatusLock lock(*status);
      lock->phase = phase;
      lock->title = "Corvane is running";
      lock->detail = "before";
      lock->updates_available = before;
    }
    RecordingUi recorder(status);
    check_updates_in_background(status, dir.path(), visible, recorder.ui());
    repaints = recorder.shots().size();
  }
  // Returns a copy taken under the lock, so the test compares one consistent set of values without
  // holding it.
  LaunchStatusFields fields() {
    StatusLock lock(*status);
    return *lock;
  }
  std::size_t repaints = 0;
};

// Here the first count that parses wins, unlike an update run, where the last one does: "soon" is
// skipped, 4 is recorded, and neither the later 9 nor exit code 1 changes it.
TEST_F(BackgroundCheck, FirstParsableCountIsRecorded) {
  check(
      "out CORVANE_STATUS:x\nout CORVANE_COUNT:soon\nout CORVANE_COUNT: 4 \nout "
      "CORVANE_COUNT:9\nexit 1\n",
      LaunchPhase::ClientRunning);
  auto f = fields();
  EXPECT_EQ(f.updates_available, 4u);
  EXPECT_EQ(f.title, "4 update(s) available");
  EXPECT_EQ(f.detail, "Click 'Restart & Update' to close Corvane and install updates.");
  EXPECT_EQ(repaints, 1u);
  EXPECT_EQ(read_lines(dir / "CorvaneUpdater.exe.args"),
            (std::vector<std::string>{fs::canonical(dir.path()).string(), "-check"}));
}

TEST_F(BackgroundCheck, OutsideTheRunningPhaseOnlyTheCountChanges) {
  check("out CORVANE_COUNT:2\n", LaunchPhase::ClientNotRunning);
  auto f = fields();
  EXPECT_EQ(f.updates_available, 2u);
  EXPECT_EQ(f.title, "Corvane is running");
  EXPECT_EQ(f.detail, "before");
}

// A count of 0 leaves the known 5 in place and causes no repaint, and the 3 on the line with
// invalid UTF-8 is not taken.
TEST_F(BackgroundCheck, NoCountChangesNothing) {
  check("out CORVANE_COUNT:0\nout \\xff\\xfe CORVANE_COUNT:3\n", LaunchPhase::ClientRunning, 5);
  auto f = fields();
  EXPECT_EQ(f.updates_available, 5u);
  EXPECT_EQ(f.detail, "before");
  EXPECT_EQ(repaints, 0u);
}

// A pipe in place of one of our own standard descriptors for the length of a test; the
// other end stays with the test.
class StdPipe {
 public:
  // The duplicate is taken before the constructor body puts the pipe over the target, so restore
  // can bring the original back.
  explicit StdPipe(int target) : target_(target), saved_(::dup(target)) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of started programs. The copy dup2 makes
    // on the target does not inherit the flag, so a child could still receive that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const bool input = target == STDIN_FILENO;
    ::dup2(fds[input ? 0 : 1], target);
    ::close(fds[input ? 0 : 1]);
    other_ = fds[input ? 1 : 0];
  }
  ~StdPipe() {
    restore();
    if (other_ >= 0) ::close(other_);
  }
  // Safe to repeat: the first call sets saved_ to -1, so the destructor does nothing more after
  // drain. Putting the original back also closes our pipe end on the target.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(std::exchange(saved_, -1));
  }
  // For our input: what it holds, and its end.
  void feed(std::string_view text) {
    // Nobody reads yet, so the text has to fit into the pipe's buffer or this write would block.
    if (::write(other_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write");
    ::close(std::exchange(other_, -1));
  }
  // For an output: what reached it, once it is restored and nobody else holds it.
  std::string drain() {
    // Our own write end must go first, or the read loop would never reach the end of the pipe.
    restore();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(other_, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int target_;
  int saved_;
  int other_ = -1;
};

// If the helper inherited our input, its "input" step would print the 9 ahead of the 2, and the
// first count wins. The 7 on its error stream must neither be counted nor reach our own stderr.
TEST_F(BackgroundCheck, HelperGetsNoInputAndItsErrorsStayCaptured) {
  StdPipe input(STDIN_FILENO);
  input.feed("CORVANE_COUNT:9\n");
  StdPipe errors(STDERR_FILENO);
  check("err CORVANE_COUNT:7\ninput\nout CORVANE_COUNT:2\n", LaunchPhase::ClientRunning);
  EXPECT_EQ(errors.drain(), "");
  EXPECT_EQ(fields().updates_available, 2u);
}

TEST_F(BackgroundCheck, WithoutHelperNothingRuns) {
  RecordingUi recorder(status);
  check_updates_in_background(status, dir.path(), visible, recorder.ui());
  EXPECT_EQ(fields().updates_available, 0u);
  EXPECT_TRUE(recorder.shots().empty());
}

}  // namespace
}  // namespace corvane
