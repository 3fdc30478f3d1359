// The elevated runs on Windows, as the backend hands them to CreateProcessW: the recording
// powershell.exe beside this program (recording_program.cpp) writes down the arguments it
// was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "state/launch_status.h"
#include "support/recording_ui.h"
#include "support/test_basics.h"
#include "update/helper_runner.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class Elevation : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path record = dir / "record.txt";

  void SetUp() override {
    ::_wputenv_s(L"CORVANE_RECORD_FILE", record.c_str());
    ::_putenv_s("CORVANE_RECORD_EXIT", "0");
  }
  void TearDown() override {
    ::_wputenv_s(L"CORVANE_RECORD_FILE", L"");
    ::_putenv_s("CORVANE_RECORD_EXIT", "");
  }
  // The one run's arguments.
  Args recorded() const {
    Args lines = test::lines_of_text(test::read_file(record));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
};

TEST_F(Elevation, TheHelperRunsWithTheUpdateCommandText) {
  // PowerShell's exit code is the helper's.
  ::_putenv_s("CORVANE_RECORD_EXIT", "3");
  const fs::path install = dir / test::utf8_path("Zoë's Ünal Corvane");
  fs::create_directories(install);
  auto status = std::make_shared<LaunchStatus>();
  test::RecordingUi recorder(status);
  auto result =
      run_update_helper_elevated(*status, install, install / "CorvaneUpdater.exe", recorder.ui());
  EXPECT_EQ(result, fail("Elevated updater exited with status exit code: 3"));

  const Args args = recorded();
  ASSERT_EQ(args.size(), 6u) << test::read_file(record);
  EXPECT_EQ(Args(args.begin(), args.begin() + 5),
            (Args{"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command"}));
  // Paths in single quotes with the quote doubled; the output file also in double quotes, as
  // one element of the argument list; it lies in the temporary folder.
  const std::string quoted_install = path_text(dir.path()) + "\\Zoë''s Ünal Corvane";
  const std::string head = "$p = Start-Process -FilePath '" + quoted_install +
                           "\\CorvaneUpdater.exe' -ArgumentList '-update','-outfile','\"";
  const std::string tail = "\\corvane_upd_" + std::to_string(current_process_id()) +
                           ".log\"' -WorkingDirectory '" + quoted_install +
                           "' -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); exit "
                           "$p.ExitCode";
  const std::string& text = args[5];
  EXPECT_TRUE(text.starts_with(head + path_text(temp_directory()))) << text;
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

TEST_F(Elevation, TheForcedCloseRunsTheTaskkillCommandText) {
  end_process(4242, EndMode::ForcedElevated);
  EXPECT_EQ(recorded(),
            (Args{"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                  "Start-Process taskkill -ArgumentList '/F','/PID','4242' -Verb RunAs "
                  "-WindowStyle Hidden -Wait"}));
}

}  // namespace
}  // namespace corvane
