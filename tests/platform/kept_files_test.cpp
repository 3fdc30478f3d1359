#include "platform/kept_files.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// An update as the helper and the backup make it: every replace is a new file renamed over the
// old one, with the keeping step before it.
void replace(KeptSet& run, const fs::path& install, const fs::path& relative,
             const std::string& bytes) {
  ASSERT_TRUE(run.keep_before_replace(install / relative));
  fs::create_directories((install / relative).parent_path());
  fs::path fresh = install / relative;
  fresh += ".new";
  write_file(fresh, bytes);
  fs::rename(fresh, install / relative);
}

// Names beyond ASCII, the same on every system.
fs::path u8(const char* text) { return path_from_text(text); }

struct Installation {
  TempDir dir;
  fs::path install = dir / u8("Zoë Corvane");
  Installation() {
    write_file(install / "CorvaneClient.exe", "client 1");
    write_file(install / "Corvane.exe.config", "<configuration/>");
    write_file(install / "lib" / u8("日本語.dll"), "library 1");
    write_file(install / u8("Старый.dic"), "words 1");
  }
  // An update in two runs, as when the backup follows a failed helper: two files replaced
  // (one in both runs), one added in a new folder and replaced again in each run, one deleted.
  void update() {
    {
      KeptSet helper_run(install);
      replace(helper_run, install, "CorvaneClient.exe", "client 2");
      replace(helper_run, install, fs::path("lib") / u8("日本語.dll"), "library 2");
      replace(helper_run, install, fs::path("new") / u8("Ñandú.dll"), "added");
      replace(helper_run, install, fs::path("new") / u8("Ñandú.dll"), "added again");
    }
    KeptSet backup_run(install);
    replace(backup_run, install, "CorvaneClient.exe", "client 3");
    replace(backup_run, install, fs::path("new") / u8("Ñandú.dll"), "added 3");
    ASSERT_TRUE(backup_run.keep_instead_of_delete(install / u8("Старый.dic")));
  }
  void expect_as_before() const {
    EXPECT_EQ(read_file(install / "CorvaneClient.exe"), "client 1");
    EXPECT_EQ(read_file(install / "lib" / u8("日本語.dll")), "library 1");
    EXPECT_EQ(read_file(install / u8("Старый.dic")), "words 1");
    EXPECT_EQ(read_file(install / "Corvane.exe.config"), "<configuration/>");
    EXPECT_FALSE(fs::exists(install / "new" / u8("Ñandú.dll")));
    EXPECT_FALSE(has_kept_files(install));
    EXPECT_FALSE(fs::exists(install / ".previous.discarded"));
  }
};

TEST(KeptFiles, RestorePutsBackWhatTheFirstReplaceFoundAndRemovesWhatWasAdded) {
  Installation in;
  in.update();
  EXPECT_TRUE(has_kept_files(in.install));
  EXPECT_EQ(read_file(in.install / "CorvaneClient.exe"), "client 3");
  EXPECT_FALSE(fs::exists(in.install / u8("Старый.dic")));
  ASSERT_TRUE(restore_kept_files(in.install));
  in.expect_as_before();
}

TEST(KeptFiles, DiscardLeavesTheUpdateAndNothingKept) {
  Installation in;
  in.update();
  discard_kept_files(in.install);
  EXPECT_FALSE(has_kept_files(in.install));
  EXPECT_FALSE(fs::exists(in.install / ".previous.discarded"));
  EXPECT_EQ(read_file(in.install / "CorvaneClient.exe"), "client 3");
  EXPECT_EQ(read_file(in.install / "new" / u8("Ñandú.dll")), "added 3");
}

// A launcher killed during a restore (after some files went back) or while giving up a kept
// set: the next start finishes the restore, or the deletion, and never restores a partial set.
TEST(KeptFiles, TheNextStartFinishesWhatAKilledLauncherBegan) {
  {
    Installation in;
    in.update();
    write_file(kept_files_dir(in.install) / "restoring", "\n");
    fs::rename(kept_files_dir(in.install) / "files" / "CorvaneClient.exe",
               in.install / "CorvaneClient.exe");
    EXPECT_TRUE(finish_interrupted_keeping(in.install));
    in.expect_as_before();
    EXPECT_TRUE(read_restore_time(in.install).has_value());
  }
  {
    Installation in;
    in.update();
    fs::rename(kept_files_dir(in.install), in.install / ".previous.discarded");
    fs::remove(in.install / ".previous.discarded" / "files" / "CorvaneClient.exe");
    EXPECT_FALSE(finish_interrupted_keeping(in.install));
    EXPECT_FALSE(fs::exists(in.install / ".previous.discarded"));
    EXPECT_EQ(read_file(in.install / "CorvaneClient.exe"), "client 3");
    EXPECT_FALSE(read_restore_time(in.install).has_value());
  }
  {
    // Killed during the update: the set stays for the run that follows to judge.
    Installation in;
    in.update();
    EXPECT_FALSE(finish_interrupted_keeping(in.install));
    EXPECT_TRUE(has_kept_files(in.install));
  }
}

TEST(KeptFiles, RestoreTimeIsReadBackAndCleared) {
  TempDir dir;
  EXPECT_FALSE(read_restore_time(dir.path()).has_value());
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  write_restore_time(dir.path(), at);
  EXPECT_EQ(read_restore_time(dir.path()), at);
  clear_restore_time(dir.path());
  EXPECT_FALSE(read_restore_time(dir.path()).has_value());
}

}  // namespace
}  // namespace corvane
